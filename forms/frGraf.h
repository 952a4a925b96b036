#pragma once
// A chart page of the record view: the chart of the measured curves of one measurement name,
// a legend of one check box and colour swatch per curve, a switch for the logarithmic time
// axis and an "On/Off" button that hides or shows all curves of the page.
#include <QChartView>
#include <QColor>
#include <QFrame>
#include <QHash>
#include <QString>
#include <vector>

class QAbstractAxis;
class QCheckBox;
class QLineSeries;
class QScrollArea;
class QToolButton;
class QValueAxis;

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

class TFrameGraf : public QFrame {
  Q_OBJECT
public:
  explicit TFrameGraf(QWidget* owner = nullptr);

  // Adds the series to the chart and makes its legend entry; the axis gets the title, and
  // the logarithmic switch the flag. The series' colour must be set. Returns the entry's box.
  QCheckBox* AddSeries(QLineSeries* series, const QString& axisTitle, const QString& legendText,
                       bool logarithmic);
  // Takes a series and its legend entry out again (the entries after it move up).
  void RemoveSeries(QLineSeries* series);
  // The palette colour for the number of series already in the chart.
  QColor NextSeriesColor() const;
  static QColor paletteColor(int index);

  // The series of a legend box, the box of a series (null for strangers).
  QLineSeries* seriesOf(QCheckBox* box) const { return seriesOf_.value(box, nullptr); }
  QCheckBox* boxOf(QLineSeries* series) const { return boxOf_.value(series, nullptr); }
  const std::vector<QCheckBox*>& legendBoxes() const { return boxes_; }
  QWidget* swatchOf(QCheckBox* box) const { return swatchOf_.value(box, nullptr); }
  int legendCount() const { return legendCount_; }
  // The time axis as it stands (a logarithmic or a linear one).
  QAbstractAxis* timeAxis() const { return xAxis_; }
  bool isTimeAxisLogarithmic() const;
  QValueAxis* valueAxis() const { return yAxis_; }

  // The one On/Off state of all chart pages (false at start).
  static bool onOffState();
  static void setOnOffState(bool on);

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

private:
  void setTimeAxis(bool logarithmic);
  void extendBounds(const QLineSeries* series);
  void updateRanges();
  void placeControls();

  QWidget* legendBox_;
  QAbstractAxis* xAxis_ = nullptr;
  QValueAxis* yAxis_ = nullptr;
  QString axisTitle_ = "[ms]";
  struct Bounds {
    double xMin = 1e300, xMax = -1e300, xMinPositive = 1e300, xMaxPositive = -1e300;
    double yMin = 1e300, yMax = -1e300;
  } bounds_;
  int legendCount_ = 0;
  std::vector<QCheckBox*> boxes_;
  QHash<QCheckBox*, QLineSeries*> seriesOf_;
  QHash<QLineSeries*, QCheckBox*> boxOf_;
  QHash<QCheckBox*, QWidget*> swatchOf_;
};
