#pragma once
// A chart page of the record view: the chart of the measured curves of one measurement name,
// a legend of one check box and colour swatch per curve, a switch for the logarithmic time
// axis and an "On/Off" button that hides or shows all curves of the page.
//
// The chart component draws the axes; the curves are drawn by one item of our own over its
// plot area, so a page of thousands of curves costs one paint of their points, and closing
// it costs nothing per curve. The legend's widgets are made when the page is first shown.
#include <QChartView>
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QString>
#include <memory>
#include <vector>

class QAbstractAxis;
class QCheckBox;
class QScrollArea;
class QToolButton;
class QValueAxis;
class TCurvesItem;
class TLegendArea;
class TFrameGraf;

// The chart: a chart view that reports double-clicks.
class TGrafChart : public QChartView {
  Q_OBJECT
public:
  explicit TGrafChart(QWidget* parent = nullptr);

signals:
  void doubleClicked();

protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

// One curve of a chart page: its points (time on the chart's scale, value), its colour and
// whether it is shown. Owned by its frame. The points are its own, or read from a
// measurement's time and value arrays (times divided by a divisor), which then must outlive
// the curve.
class TGrafSeries {
public:
  TGrafSeries(QList<QPointF> points, const QColor& colour)
      : points_(std::move(points)), count_(static_cast<int>(points_.size())), colour_(colour) {}
  TGrafSeries(const int* times, const int* values, int count, double divisor, const QColor& colour)
      : times_(times), values_(values), divisor_(divisor), count_(count), colour_(colour) {}
  const QColor& color() const { return colour_; }
  int count() const { return count_; }
  QPointF at(int index) const {
    if (times_) return QPointF(static_cast<double>(times_[index]) / divisor_, values_[index]);
    return points_.at(index);
  }
  bool isVisible() const { return visible_; }
  const QString& legendText() const { return legendText_; }

private:
  friend class TFrameGraf;
  QList<QPointF> points_;
  const int* times_ = nullptr;
  const int* values_ = nullptr;
  double divisor_ = 1;
  int count_ = 0;
  QColor colour_;
  QString legendText_;
  bool visible_ = true;
  QCheckBox* box_ = nullptr;  // made with the legend
};

class TFrameGraf : public QFrame {
  Q_OBJECT
public:
  explicit TFrameGraf(QWidget* owner = nullptr);
  ~TFrameGraf() override;

  // Adds a curve of the given points and colour and its legend entry; the time axis gets the
  // title, and the logarithmic switch the flag (the last curve added decides). The legend
  // entry's widgets are made when the page is first shown (or asked for).
  TGrafSeries* AddSeries(QList<QPointF> points, const QColor& colour, const QString& axisTitle,
                         const QString& legendText, bool logarithmic);
  // The same for a curve read from a measurement's arrays (times / divisor, values), which
  // must live as long as the curve.
  TGrafSeries* AddSeries(const std::vector<int>& times, const std::vector<int>& values, double divisor,
                         const QColor& colour, const QString& axisTitle, const QString& legendText,
                         bool logarithmic);
  // Takes a curve and its legend entry out again (the entries after it move up).
  void RemoveSeries(TGrafSeries* series);
  // The palette colour for the number of curves already in the chart.
  QColor NextSeriesColor() const;
  static QColor paletteColor(int index);

  // Shows or hides a curve; its legend box follows.
  void setSeriesVisible(TGrafSeries* series, bool visible);
  // A new legend text for a curve (its box follows when it exists).
  void setLegendText(TGrafSeries* series, const QString& text);

  // The curves in legend order.
  const std::vector<std::unique_ptr<TGrafSeries>>& series() const { return series_; }
  // The legend's widgets; asking for them makes them when the page was never shown.
  QCheckBox* boxOf(TGrafSeries* series);
  TGrafSeries* seriesOf(QCheckBox* box) const;
  // Where the legend draws a curve's colour swatch, in the legend's coordinates.
  QRect swatchRect(const TGrafSeries* series) const;
  int legendRowHeight() const { return rowHeight_; }
  std::vector<QCheckBox*> legendBoxes();
  bool isLegendBuilt() const { return built_; }
  int legendCount() const { return static_cast<int>(series_.size()); }
  // The axes as they stand (the time axis is a logarithmic or a linear one).
  QAbstractAxis* timeAxis() const { return xAxis_; }
  bool isTimeAxisLogarithmic() const;
  QValueAxis* valueAxis() const { return yAxis_; }
  // Where a curve's point lands in the chart view's coordinates (for tests of the drawing).
  QPointF mapToChart(const QPointF& point) const;

  // The one On/Off state of all chart pages (false at start).
  static bool onOffState();
  static void setOnOffState(bool on);
  // The unit of the value axis.
  static const char* valueAxisTitle() { return "[a.u.]"; }

  TGrafChart* Chart1;
  QToolButton* SpeedButton1;
  QCheckBox* cbLogarithmic;
  QFrame* Panel1;
  QScrollArea* scBox;

public slots:
  void SeriesCheckClick();
  void cbLogarithmicClick();
  void SpeedButton1Click();

protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  friend class TCurvesItem;
  friend class TLegendArea;
  void setTimeAxis(bool logarithmic);
  void extendBounds(const TGrafSeries& series);
  TGrafSeries* addCurve(std::unique_ptr<TGrafSeries> series, const QString& axisTitle,
                        const QString& legendText, bool logarithmic);
  void updateRanges();
  void placeControls();
  void buildLegend();
  void makeEntry(TGrafSeries* series, int index);
  void placeLegend();
  void curvesChanged();

  QWidget* legendBox_;
  TCurvesItem* curves_ = nullptr;
  QAbstractAxis* xAxis_ = nullptr;
  QValueAxis* yAxis_ = nullptr;
  QString axisTitle_ = "[ms]";
  struct Bounds {
    double xMin = 1e300, xMax = -1e300, xMinPositive = 1e300, xMaxPositive = -1e300;
    double yMin = 1e300, yMax = -1e300;
  } bounds_;
  std::vector<std::unique_ptr<TGrafSeries>> series_;
  QHash<const QCheckBox*, TGrafSeries*> seriesOfBox_;
  bool built_ = false;
  int legendBoxWidth_ = 0;
  int rowHeight_ = 17;  // the widest box's need, once the legend is made
};
