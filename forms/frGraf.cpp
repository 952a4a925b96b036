#include "frGraf.h"

#include <QCheckBox>
#include <QChart>
#include <QGraphicsItem>
#include <QHash>
#include <QPixmap>
#include <QLogValueAxis>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QValueAxis>
#include <algorithm>
#include <climits>
#include <cmath>

namespace {

bool onOff = false;

constexpr int kPanelWidth = 155;
constexpr int kBoxHeight = 17;
constexpr int kMarkerSize = 5;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kPalette[21] = {
    {0, 0, 255},     {0, 255, 0},     {255, 0, 0},     {0, 255, 255},   {255, 0, 255},
    {255, 255, 0},   {0, 128, 255},   {128, 0, 255},   {0, 255, 128},   {128, 255, 0},
    {255, 0, 128},   {255, 128, 0},   {128, 128, 255}, {128, 255, 128}, {255, 128, 128},
    {0, 0, 128},     {0, 128, 0},     {128, 0, 0},     {128, 128, 0},   {128, 0, 128},
    {0, 128, 128},
};

}  // namespace

// The legend's area: holds the check boxes and draws each curve's swatch (a rectangle of the
// curve's colour with a black edge) to the left of its box, for the rows it is asked to paint.
class TLegendArea : public QWidget {
public:
  explicit TLegendArea(TFrameGraf* frame) : frame_(frame) {}

protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setPen(Qt::black);
    const int step = frame_->legendRowHeight() + 5;
    const auto& series = frame_->series();
    const int first = std::max(0, event->rect().top() / step);
    const int last = std::min(static_cast<int>(series.size()) - 1, event->rect().bottom() / step);
    for (int i = first; i <= last; ++i) {
      const QRect r = frame_->swatchRect(series[static_cast<size_t>(i)].get());
      painter.fillRect(r, series[static_cast<size_t>(i)]->color());
      painter.drawRect(r.adjusted(0, 0, -1, -1));
    }
  }

private:
  TFrameGraf* frame_;
};

namespace {

double axisMin(const QAbstractAxis* axis) {
  if (auto* log = qobject_cast<const QLogValueAxis*>(axis)) return log->min();
  return static_cast<const QValueAxis*>(axis)->min();
}
double axisMax(const QAbstractAxis* axis) {
  if (auto* log = qobject_cast<const QLogValueAxis*>(axis)) return log->max();
  return static_cast<const QValueAxis*>(axis)->max();
}

}  // namespace

// Draws every shown curve of its frame over the chart's plot area, scaled by the frame's
// axes: a line through the points and a round marker on each. Its picture is cached until
// a curve, an axis or the plot area changes.
class TCurvesItem : public QGraphicsItem {
public:
  TCurvesItem(TFrameGraf* frame, QChart* chart) : QGraphicsItem(chart), frame_(frame) {
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
    setZValue(100);  // over the grid lines
    setAcceptedMouseButtons(Qt::NoButton);
  }
  QRectF boundingRect() const override { return area_; }
  void setArea(const QRectF& area) {
    if (area == area_) return;
    prepareGeometryChange();
    area_ = area;
  }
  void changed() { update(); }

  // The point's place in the chart's coordinates.
  QPointF map(const QPointF& p) const {
    const Scale s = scale();
    return QPointF(s.x(p.x()), s.y(p.y()));
  }

  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
    if (area_.isEmpty()) return;
    const Scale s = scale();
    if (!s.valid) return;
    painter->save();
    painter->setClipRect(area_);
    painter->setRenderHint(QPainter::Antialiasing, false);
    QPolygonF line;
    QPixmap marker;
    const QPointF centre(kMarkerSize / 2.0, kMarkerSize / 2.0);
    auto flush = [&](const QColor& colour) {
      if (line.isEmpty()) return;
      painter->setPen(QPen(colour, 1));
      painter->drawPolyline(line);
      // A marker lands on whole pixels; one that the last one already covers is not stamped
      // again (a long curve has many points per pixel).
      QPoint last(INT_MIN, INT_MIN);
      for (const QPointF& p : line) {
        const QPoint at = (p - centre).toPoint();
        if (at == last) continue;
        painter->drawPixmap(at, marker);
        last = at;
      }
      line.clear();
    };
    for (const auto& curve : frame_->series_) {
      if (!curve->isVisible()) continue;
      marker = markerOf(curve->color());
      const int count = curve->count();
      line.reserve(count);
      for (int i = 0; i < count; ++i) {
        const QPointF p = curve->at(i);
        if (s.log && !(p.x() > 0)) {  // no place on a logarithmic axis: the line breaks
          flush(curve->color());
          continue;
        }
        const double x = s.x(p.x()), y = s.y(p.y());
        if (!std::isfinite(x) || !std::isfinite(y)) {
          flush(curve->color());
          continue;
        }
        // Far outside the plot area a point only needs to keep the line's direction.
        line.append(QPointF(std::clamp(x, -1e6, 1e6), std::clamp(y, -1e6, 1e6)));
      }
      flush(curve->color());
    }
    painter->restore();
  }

private:
  // A round marker of the colour, drawn once and stamped on every point.
  QPixmap markerOf(const QColor& colour) {
    auto it = markers_.find(colour.rgba());
    if (it != markers_.end()) return it.value();
    QPixmap pixmap(kMarkerSize, kMarkerSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0, 0, kMarkerSize, kMarkerSize));
    p.end();
    markers_.insert(colour.rgba(), pixmap);
    return pixmap;
  }

  struct Scale {
    bool valid = false, log = false;
    double left = 0, width = 0, bottom = 0, height = 0;
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    double x(double v) const {
      const double t = log ? (std::log10(v) - x0) / (x1 - x0) : (v - x0) / (x1 - x0);
      return left + t * width;
    }
    double y(double v) const { return bottom - (v - y0) / (y1 - y0) * height; }
  };
  Scale scale() const {
    Scale s;
    const QAbstractAxis* xAxis = frame_->timeAxis();
    const QValueAxis* yAxis = frame_->valueAxis();
    if (!xAxis || !yAxis) return s;
    s.log = frame_->isTimeAxisLogarithmic();
    s.x0 = axisMin(xAxis);
    s.x1 = axisMax(xAxis);
    if (s.log) {
      if (!(s.x0 > 0) || !(s.x1 > 0)) return s;
      s.x0 = std::log10(s.x0);
      s.x1 = std::log10(s.x1);
    }
    s.y0 = yAxis->min();
    s.y1 = yAxis->max();
    if (!(s.x1 > s.x0) || !(s.y1 > s.y0)) return s;
    s.left = area_.left();
    s.width = area_.width();
    s.bottom = area_.bottom();
    s.height = area_.height();
    s.valid = true;
    return s;
  }

  TFrameGraf* frame_;
  QRectF area_;
  QHash<QRgb, QPixmap> markers_;
};

TGrafChart::TGrafChart(QWidget* parent) : QChartView(parent) {}

void TGrafChart::mouseDoubleClickEvent(QMouseEvent* event) {
  QChartView::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

TFrameGraf::TFrameGraf(QWidget* owner) : QFrame(owner) {
  setObjectName("FrameGraf");

  auto* chart = new QChart();
  chart->legend()->hide();
  chart->setTitle(QString());
  chart->setBackgroundBrush(Qt::white);
  chart->setPlotAreaBackgroundVisible(false);
  chart->setMargins(QMargins(4, 4, 4, 4));  // the switch and the button stand below the chart
  Chart1 = new TGrafChart(this);
  Chart1->setObjectName("Chart1");
  Chart1->setChart(chart);
  Chart1->setRenderHint(QPainter::Antialiasing, false);

  yAxis_ = new QValueAxis();
  yAxis_->setLabelFormat("%g");
  yAxis_->setTitleText(valueAxisTitle());
  yAxis_->setRange(0, 1);
  chart->addAxis(yAxis_, Qt::AlignLeft);

  curves_ = new TCurvesItem(this, chart);
  connect(chart, &QChart::plotAreaChanged, this, [this](const QRectF& area) {
    curves_->setArea(area);
    curves_->changed();
  });
  connect(yAxis_, &QValueAxis::rangeChanged, this, [this] { curves_->changed(); });

  cbLogarithmic = new QCheckBox("Logarithmic", this);
  cbLogarithmic->setObjectName("cbLogarithmic");
  cbLogarithmic->setChecked(true);
  SpeedButton1 = new QToolButton(this);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setText("On/Off");

  Panel1 = new QFrame(this);
  Panel1->setObjectName("Panel1");
  scBox = new QScrollArea(Panel1);
  scBox->setObjectName("scBox");
  scBox->setFrameShape(QFrame::NoFrame);
  scBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scBox->setWidgetResizable(false);
  legendBox_ = new TLegendArea(this);
  legendBox_->setObjectName("scBoxContents");
  legendBox_->resize(kPanelWidth, 0);
  scBox->setWidget(legendBox_);

  setTimeAxis(true);
  connect(cbLogarithmic, &QCheckBox::toggled, this, &TFrameGraf::cbLogarithmicClick);
  connect(SpeedButton1, &QToolButton::clicked, this, &TFrameGraf::SpeedButton1Click);
  resize(600, 400);
  placeControls();
}

TFrameGraf::~TFrameGraf() {
  // The chart goes first, with the item that draws the curves.
  delete Chart1;
  Chart1 = nullptr;
  curves_ = nullptr;
}

bool TFrameGraf::onOffState() { return onOff; }
void TFrameGraf::setOnOffState(bool on) { onOff = on; }

QColor TFrameGraf::paletteColor(int index) {
  const Rgb& c = kPalette[((index % 21) + 21) % 21];
  return QColor(c.r, c.g, c.b);
}

QColor TFrameGraf::NextSeriesColor() const { return paletteColor(static_cast<int>(series_.size())); }

bool TFrameGraf::isTimeAxisLogarithmic() const {
  return xAxis_ && xAxis_->type() == QAbstractAxis::AxisTypeLogValue;
}

QPointF TFrameGraf::mapToChart(const QPointF& point) const {
  const QPointF inChart = curves_->map(point);
  return Chart1->mapFromScene(Chart1->chart()->mapToScene(inChart));
}

void TFrameGraf::setTimeAxis(bool logarithmic) {
  if (xAxis_ && isTimeAxisLogarithmic() == logarithmic) return;
  QChart* chart = Chart1->chart();
  QAbstractAxis* next;
  if (logarithmic) {
    auto* log = new QLogValueAxis();
    log->setBase(10);
    log->setLabelFormat("%g");
    log->setMinorTickCount(-1);
    connect(log, &QLogValueAxis::rangeChanged, this, [this] { curves_->changed(); });
    next = log;
  } else {
    auto* lin = new QValueAxis();
    lin->setLabelFormat("%g");
    connect(lin, &QValueAxis::rangeChanged, this, [this] { curves_->changed(); });
    next = lin;
  }
  next->setTitleText(axisTitle_);
  if (xAxis_) {
    chart->removeAxis(xAxis_);
    delete xAxis_;
  }
  xAxis_ = next;
  chart->addAxis(xAxis_, Qt::AlignBottom);
  updateRanges();
  curves_->changed();
}

// The axes cover every point of every curve, shown or not; a logarithmic axis only the
// points right of zero. The bounds grow with each curve, so adding one costs its own points.
void TFrameGraf::extendBounds(const TGrafSeries& series) {
  for (int i = 0; i < series.count(); ++i) {
    const QPointF p = series.at(i);
    if (!std::isfinite(p.x()) || !std::isfinite(p.y())) continue;
    if (p.x() > 0) {
      bounds_.xMinPositive = std::min(bounds_.xMinPositive, p.x());
      bounds_.xMaxPositive = std::max(bounds_.xMaxPositive, p.x());
    }
    bounds_.xMin = std::min(bounds_.xMin, p.x());
    bounds_.xMax = std::max(bounds_.xMax, p.x());
    bounds_.yMin = std::min(bounds_.yMin, p.y());
    bounds_.yMax = std::max(bounds_.yMax, p.y());
  }
}

namespace {

// The first decade of a logarithmic axis. The chart component counts the axis's ticks from
// ceil(ln(min) / ln(10)) and labels them from ceil(log10(min)); for some decades (0.01, 0.001)
// the quotient lies a hair above the whole number, and the decade's own label is lost. The
// axis therefore starts at the largest number not above the decade for which both give it.
double decadeStart(double decade) {
  double start = std::pow(10.0, decade);
  for (int i = 0; i < 64; ++i) {
    if (std::ceil(std::log(start) / std::log(10.0)) <= decade && std::ceil(std::log10(start)) <= decade) break;
    start = std::nextafter(start, 0.0);
  }
  return start;
}

// The decade at or below a positive number, also where the logarithm of an exact power of ten
// comes out a hair off.
double decadeBelow(double v) {
  double d = std::floor(std::log10(v));
  if (std::pow(10.0, d + 1) <= v) d += 1;
  else if (std::pow(10.0, d) > v) d -= 1;
  return d;
}

}  // namespace

// Round tick values: a linear axis gets Qt's nice numbers, a logarithmic one whole decades,
// each labelled.
void TFrameGraf::updateRanges() {
  const bool log = isTimeAxisLogarithmic();
  double xMin = log ? bounds_.xMinPositive : bounds_.xMin;
  double xMax = log ? bounds_.xMaxPositive : bounds_.xMax;
  double yMin = bounds_.yMin, yMax = bounds_.yMax;
  if (xMin > xMax) {
    xMin = log ? 1 : 0;
    xMax = log ? 1000 : 1;
  }
  if (log) {
    double lo = decadeBelow(xMin), hi = decadeBelow(xMax);
    if (std::pow(10.0, hi) < xMax) hi += 1;
    if (hi <= lo) {
      lo -= 1;
      hi += 1;
    }
    static_cast<QLogValueAxis*>(xAxis_)->setRange(decadeStart(lo), std::pow(10.0, hi));
  } else {
    if (xMin == xMax) {
      xMin -= 1;
      xMax += 1;
    }
    auto* axis = static_cast<QValueAxis*>(xAxis_);
    axis->setRange(xMin, xMax);
    axis->applyNiceNumbers();
  }
  if (yMin > yMax) {
    yMin = 0;
    yMax = 1;
  } else if (yMin == yMax) {
    yMin -= 1;
    yMax += 1;
  }
  yAxis_->setRange(yMin, yMax);
  yAxis_->applyNiceNumbers();
}

TGrafSeries* TFrameGraf::AddSeries(QList<QPointF> points, const QColor& colour,
                                   const QString& axisTitle, const QString& legendText,
                                   bool logarithmic) {
  return addCurve(std::make_unique<TGrafSeries>(std::move(points), colour), axisTitle, legendText,
                  logarithmic);
}

TGrafSeries* TFrameGraf::AddSeries(const std::vector<int>& times, const std::vector<int>& values,
                                   double divisor, const QColor& colour, const QString& axisTitle,
                                   const QString& legendText, bool logarithmic) {
  const int count = static_cast<int>(std::min(times.size(), values.size()));
  return addCurve(std::make_unique<TGrafSeries>(times.data(), values.data(), count, divisor, colour),
                  axisTitle, legendText, logarithmic);
}

TGrafSeries* TFrameGraf::addCurve(std::unique_ptr<TGrafSeries> curve, const QString& axisTitle,
                                  const QString& legendText, bool logarithmic) {
  extendBounds(*curve);
  series_.push_back(std::move(curve));
  TGrafSeries* series = series_.back().get();
  series->legendText_ = legendText;
  if (built_) {
    makeEntry(series, static_cast<int>(series_.size()) - 1);
    placeLegend();
  }

  axisTitle_ = axisTitle;
  xAxis_->setTitleText(axisTitle);
  if (cbLogarithmic->isChecked() != logarithmic)
    cbLogarithmic->setChecked(logarithmic);  // the axis follows through cbLogarithmicClick
  else
    updateRanges();
  curves_->changed();
  return series;
}

void TFrameGraf::RemoveSeries(TGrafSeries* series) {
  auto it = std::find_if(series_.begin(), series_.end(), [&](const auto& s) { return s.get() == series; });
  if (it == series_.end()) return;
  if (series->box_) {
    seriesOfBox_.remove(series->box_);
    delete series->box_;
  }
  series_.erase(it);
  if (built_) placeLegend();
  bounds_ = Bounds();
  for (const auto& s : series_) extendBounds(*s);
  updateRanges();
  curves_->changed();
}

void TFrameGraf::setSeriesVisible(TGrafSeries* series, bool visible) {
  if (!series) return;
  series->visible_ = visible;
  if (series->box_ && series->box_->isChecked() != visible) series->box_->setChecked(visible);
  curves_->changed();
}

void TFrameGraf::setLegendText(TGrafSeries* series, const QString& text) {
  if (!series) return;
  series->legendText_ = text;
  if (!series->box_) return;
  series->box_->setText(text);
  if (series->box_->sizeHint().width() > legendBoxWidth_) {
    legendBoxWidth_ = series->box_->sizeHint().width();
    placeLegend();
  }
}

QCheckBox* TFrameGraf::boxOf(TGrafSeries* series) {
  buildLegend();
  return series ? series->box_ : nullptr;
}

TGrafSeries* TFrameGraf::seriesOf(QCheckBox* box) const { return seriesOfBox_.value(box, nullptr); }

QRect TFrameGraf::swatchRect(const TGrafSeries* series) const {
  auto it = std::find_if(series_.begin(), series_.end(), [&](const auto& s) { return s.get() == series; });
  if (it == series_.end()) return {};
  const int top = (rowHeight_ + 5) * static_cast<int>(it - series_.begin());
  return QRect(5, top, 15, rowHeight_);
}

std::vector<QCheckBox*> TFrameGraf::legendBoxes() {
  buildLegend();
  std::vector<QCheckBox*> boxes;
  boxes.reserve(series_.size());
  for (const auto& s : series_) boxes.push_back(s->box_);
  return boxes;
}

void TFrameGraf::showEvent(QShowEvent* event) {
  buildLegend();
  QFrame::showEvent(event);
}

// The legend's widgets for every curve, made once (when the page is first shown); later
// curves get theirs as they come.
void TFrameGraf::buildLegend() {
  if (built_) return;
  built_ = true;
  const bool shown = legendBox_->isVisible();
  if (shown) legendBox_->hide();  // the new entries appear together
  for (size_t i = 0; i < series_.size(); ++i) makeEntry(series_[i].get(), static_cast<int>(i));
  placeLegend();
  if (shown) legendBox_->show();
}

void TFrameGraf::makeEntry(TGrafSeries* series, int index) {
  auto* box = new QCheckBox(series->legendText_, legendBox_);
  box->setObjectName(QString("LegendBox%1").arg(index));
  box->setChecked(series->visible_);
  if (legendBox_->isVisible()) box->show();
  connect(box, &QCheckBox::toggled, this, &TFrameGraf::SeriesCheckClick);
  series->box_ = box;
  seriesOfBox_.insert(box, series);
  legendBoxWidth_ = std::max(legendBoxWidth_, box->sizeHint().width());
}

// Entries stack downwards in the legend's own coordinates, so an entry made while the legend
// is scrolled still lands below the last one. A box is as wide as the widest text needs
// (at least the legend's usual width), and the panel widens to show it whole.
void TFrameGraf::placeLegend() {
  if (!built_) return;
  for (const auto& s : series_)
    if (s->box_) {
      rowHeight_ = std::max(kBoxHeight, s->box_->sizeHint().height());
      break;
    }
  const int boxWidth = std::max(kPanelWidth - 25 - 5, legendBoxWidth_);
  for (size_t i = 0; i < series_.size(); ++i) {
    const int top = (rowHeight_ + 5) * static_cast<int>(i);
    series_[i]->box_->setGeometry(25, top, boxWidth, rowHeight_);
  }
  legendBox_->resize(25 + boxWidth + 5, (rowHeight_ + 5) * static_cast<int>(series_.size()));
  legendBox_->update();
  placeControls();
}

void TFrameGraf::SeriesCheckClick() {
  auto* box = qobject_cast<QCheckBox*>(sender());
  if (TGrafSeries* s = seriesOf(box)) setSeriesVisible(s, box->isChecked());
}

void TFrameGraf::cbLogarithmicClick() { setTimeAxis(cbLogarithmic->isChecked()); }

void TFrameGraf::SpeedButton1Click() {
  for (const auto& s : series_) setSeriesVisible(s.get(), onOff);
  onOff = !onOff;
}

void TFrameGraf::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  placeControls();
}

void TFrameGraf::placeControls() {
  const int w = width(), h = height();
  // The legend keeps its usual width unless its texts or its scroll bar need more.
  const bool scrolls = legendBox_->height() > h;
  const int bar = scrolls ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scBox) : 0;
  const int panelWidth = std::max(kPanelWidth, legendBox_->width() + bar);
  const int chartWidth = std::max(0, w - panelWidth);
  Panel1->setGeometry(chartWidth, 0, panelWidth, h);
  scBox->setGeometry(0, 0, panelWidth, h);
  // The switch and the button stand in a strip of their own below the chart, so neither
  // covers the plot nor the chart's corner, at any scale.
  const QSize logSize(std::max(100, cbLogarithmic->sizeHint().width()), std::max(20, cbLogarithmic->sizeHint().height()));
  // 47 x 30 unless the caption needs more.
  const QFontMetrics metrics = SpeedButton1->fontMetrics();
  const QSize buttonSize(std::max(47, metrics.horizontalAdvance(SpeedButton1->text()) + 8),
                         std::max(30, metrics.height() + 6));
  const int strip = std::min(h, std::max(logSize.height(), buttonSize.height()) + 4);
  const int stripTop = h - strip;
  Chart1->setGeometry(0, 0, chartWidth, stripTop);
  cbLogarithmic->setGeometry(4, stripTop + std::max(0, (strip - logSize.height()) / 2), logSize.width(),
                             logSize.height());
  SpeedButton1->setGeometry(std::max(0, chartWidth - buttonSize.width() - 2),
                            stripTop + std::max(0, (strip - buttonSize.height()) / 2), buttonSize.width(),
                            buttonSize.height());
  cbLogarithmic->raise();
  SpeedButton1->raise();
}
