#include "frGraf.h"

#include <QCheckBox>
#include <QChart>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QValueAxis>
#include <algorithm>
#include <limits>

namespace {

bool onOff = false;

constexpr int kPanelWidth = 155;
constexpr int kBoxHeight = 17;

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
  chart->setMargins(QMargins(4, 4, 4, 28));  // room for the switch and the button below
  Chart1 = new TGrafChart(this);
  Chart1->setObjectName("Chart1");
  Chart1->setChart(chart);
  Chart1->setRenderHint(QPainter::Antialiasing, false);

  yAxis_ = new QValueAxis();
  yAxis_->setRange(0, 1);
  chart->addAxis(yAxis_, Qt::AlignLeft);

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
  legendBox_ = new QWidget();
  legendBox_->setObjectName("scBoxContents");
  legendBox_->resize(kPanelWidth, 0);
  scBox->setWidget(legendBox_);

  setTimeAxis(true);
  connect(cbLogarithmic, &QCheckBox::toggled, this, &TFrameGraf::cbLogarithmicClick);
  connect(SpeedButton1, &QToolButton::clicked, this, &TFrameGraf::SpeedButton1Click);
  resize(600, 400);
  placeControls();
}

bool TFrameGraf::onOffState() { return onOff; }
void TFrameGraf::setOnOffState(bool on) { onOff = on; }

QColor TFrameGraf::paletteColor(int index) {
  const Rgb& c = kPalette[((index % 21) + 21) % 21];
  return QColor(c.r, c.g, c.b);
}

QColor TFrameGraf::NextSeriesColor() const {
  return paletteColor(static_cast<int>(Chart1->chart()->series().size()));
}

bool TFrameGraf::isTimeAxisLogarithmic() const {
  return xAxis_ && xAxis_->type() == QAbstractAxis::AxisTypeLogValue;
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
    next = log;
  } else {
    auto* lin = new QValueAxis();
    lin->setLabelFormat("%g");
    next = lin;
  }
  next->setTitleText(axisTitle_);
  if (xAxis_) {
    chart->removeAxis(xAxis_);
    delete xAxis_;
  }
  xAxis_ = next;
  chart->addAxis(xAxis_, Qt::AlignBottom);
  for (QAbstractSeries* s : chart->series()) s->attachAxis(xAxis_);
  updateRanges();
}

// The axes cover every point of every series, shown or not; a logarithmic axis only the
// points right of zero. The bounds grow with each series, so adding one costs its own points.
void TFrameGraf::extendBounds(const QLineSeries* series) {
  for (const QPointF& p : series->points()) {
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

void TFrameGraf::updateRanges() {
  const bool log = isTimeAxisLogarithmic();
  double xMin = log ? bounds_.xMinPositive : bounds_.xMin;
  double xMax = log ? bounds_.xMaxPositive : bounds_.xMax;
  double yMin = bounds_.yMin, yMax = bounds_.yMax;
  if (xMin > xMax) {
    xMin = log ? 1 : 0;
    xMax = log ? 1000 : 1;
  } else if (xMin == xMax) {
    xMin = log ? xMin / 10 : xMin - 1;
    xMax = log ? xMax * 10 : xMax + 1;
  }
  if (yMin > yMax) {
    yMin = 0;
    yMax = 1;
  } else if (yMin == yMax) {
    yMin -= 1;
    yMax += 1;
  }
  xAxis_->setRange(xMin, xMax);
  yAxis_->setRange(yMin, yMax);
}

QCheckBox* TFrameGraf::AddSeries(QLineSeries* series, const QString& axisTitle,
                                 const QString& legendText, bool logarithmic) {
  QChart* chart = Chart1->chart();
  chart->addSeries(series);
  series->attachAxis(xAxis_);
  series->attachAxis(yAxis_);
  extendBounds(series);

  // Legend entries stack downwards in the scroll box's own coordinates, so an entry made
  // while the legend is scrolled still lands below the last one.
  const int top = (kBoxHeight + 5) * legendCount_;
  auto* box = new QCheckBox(legendText, legendBox_);
  box->setObjectName(QString("LegendBox%1").arg(legendCount_));
  box->setGeometry(25, top, kPanelWidth - 25 - 5, kBoxHeight);
  box->setChecked(true);
  auto* swatch = new QFrame(legendBox_);
  swatch->setObjectName(QString("LegendSwatch%1").arg(legendCount_));
  swatch->setGeometry(5, top, 15, kBoxHeight);
  swatch->setStyleSheet(QString("QFrame { background-color: %1; border: 1px solid black; }")
                            .arg(series->color().name()));
  legendBox_->resize(kPanelWidth, top + kBoxHeight + 5);
  box->show();
  swatch->show();
  connect(box, &QCheckBox::toggled, this, &TFrameGraf::SeriesCheckClick);

  seriesOf_.insert(box, series);
  boxOf_.insert(series, box);
  swatchOf_.insert(box, swatch);
  boxes_.push_back(box);
  ++legendCount_;

  axisTitle_ = axisTitle;
  xAxis_->setTitleText(axisTitle);
  if (cbLogarithmic->isChecked() != logarithmic)
    cbLogarithmic->setChecked(logarithmic);  // the axis follows through cbLogarithmicClick
  else
    updateRanges();
  return box;
}

void TFrameGraf::RemoveSeries(QLineSeries* series) {
  QCheckBox* box = boxOf(series);
  if (!box) return;
  delete swatchOf_.take(box);
  seriesOf_.remove(box);
  boxOf_.remove(series);
  boxes_.erase(std::find(boxes_.begin(), boxes_.end(), box));
  delete box;
  Chart1->chart()->removeSeries(series);
  delete series;
  legendCount_ = static_cast<int>(boxes_.size());
  for (int i = 0; i < legendCount_; ++i) {
    const int top = (kBoxHeight + 5) * i;
    boxes_[static_cast<size_t>(i)]->move(25, top);
    swatchOf_.value(boxes_[static_cast<size_t>(i)])->move(5, top);
  }
  legendBox_->resize(kPanelWidth, (kBoxHeight + 5) * legendCount_);
  bounds_ = Bounds();
  for (QAbstractSeries* s : Chart1->chart()->series()) extendBounds(static_cast<QLineSeries*>(s));
  updateRanges();
}

void TFrameGraf::SeriesCheckClick() {
  auto* box = qobject_cast<QCheckBox*>(sender());
  if (QLineSeries* s = seriesOf(box)) s->setVisible(box->isChecked());
}

void TFrameGraf::cbLogarithmicClick() { setTimeAxis(cbLogarithmic->isChecked()); }

void TFrameGraf::SpeedButton1Click() {
  for (QCheckBox* box : boxes_) {
    box->setChecked(onOff);
    if (QLineSeries* s = seriesOf(box)) s->setVisible(onOff);
  }
  onOff = !onOff;
}

void TFrameGraf::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  placeControls();
}

void TFrameGraf::placeControls() {
  const int w = width(), h = height();
  const int chartWidth = std::max(0, w - kPanelWidth);
  Chart1->setGeometry(0, 0, chartWidth, h);
  Panel1->setGeometry(chartWidth, 0, kPanelWidth, h);
  scBox->setGeometry(0, 0, kPanelWidth, h);
  cbLogarithmic->setGeometry(4, std::max(0, h - 26), 100, 20);
  SpeedButton1->setGeometry(std::max(0, chartWidth - 47 - 2), std::max(0, h - 32), 47, 30);
  cbLogarithmic->raise();
  SpeedButton1->raise();
}
