#include <gtest/gtest.h>

#include <QApplication>
#include <QChart>
#include <QCheckBox>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QTest>
#include <QLogValueAxis>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>
#include <cmath>
#include <QToolButton>
#include <QValueAxis>

#include "frGraf.h"

namespace {

// Adds a curve of the given points in the frame's next colour.
TGrafSeries* addCurve(TFrameGraf& frame, std::initializer_list<QPointF> points, const QString& legend,
                      bool logarithmic = true, const QString& unit = "[ms]") {
  return frame.AddSeries(QList<QPointF>(points), frame.NextSeriesColor(), unit, legend, logarithmic);
}

class ChartFrame : public testing::Test {
protected:
  void SetUp() override { TFrameGraf::setOnOffState(false); }
  void TearDown() override { TFrameGraf::setOnOffState(false); }
};

TEST_F(ChartFrame, StartsWithALogarithmicMillisecondAxisAndAnEmptyLegend) {
  TFrameGraf frame;
  EXPECT_TRUE(frame.cbLogarithmic->isChecked());
  EXPECT_TRUE(frame.isTimeAxisLogarithmic());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[ms]");
  EXPECT_EQ(frame.SpeedButton1->text(), "On/Off");
  EXPECT_EQ(frame.SpeedButton1->size(), QSize(47, 30));
  EXPECT_EQ(frame.Panel1->width(), 155);
  EXPECT_EQ(frame.legendCount(), 0);
  for (const char* name : {"Chart1", "SpeedButton1", "cbLogarithmic", "Panel1", "scBox"})
    EXPECT_NE(frame.findChild<QWidget*>(name), nullptr) << name;
}

TEST_F(ChartFrame, PaletteGoesByTheSeriesAlreadyInTheChartAndWrapsAfter21) {
  TFrameGraf frame;
  std::vector<QColor> colours;
  for (int i = 0; i < 22; ++i) {
    colours.push_back(frame.NextSeriesColor());
    addCurve(frame, {{1, 1}}, QString("c%1").arg(i));
  }
  EXPECT_EQ(colours[0], QColor(0, 0, 255));
  EXPECT_EQ(colours[1], QColor(0, 255, 0));
  EXPECT_EQ(colours[6], QColor(0, 128, 255));
  EXPECT_EQ(colours[20], QColor(0, 128, 128));
  EXPECT_EQ(colours[21], colours[0]);
  EXPECT_EQ(frame.legendCount(), 22);
}

TEST_F(ChartFrame, LegendEntryIsACheckedBoxWithASwatchOfTheSeriesColour) {
  TFrameGraf frame;
  TGrafSeries* first = addCurve(frame, {{1, 10}, {2, 20}}, "one");
  TGrafSeries* second = addCurve(frame, {{1, 5}}, "13:02:11  18.7.2014");
  QCheckBox* box = frame.boxOf(second);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "13:02:11  18.7.2014");
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(frame.seriesOf(box), second);
  EXPECT_EQ(box->x(), 25);
  EXPECT_EQ(box->y(), box->height() + 5);
  // The usual width, unless the text needs more.
  EXPECT_EQ(box->width(), std::max(155 - 25 - 5, box->sizeHint().width()));
  const QRect swatch = frame.swatchRect(second);
  EXPECT_EQ(swatch, QRect(5, box->y(), 15, box->height()));
  EXPECT_EQ(second->color(), QColor(0, 255, 0));
  const QImage legend = box->parentWidget()->grab().toImage();
  const qreal ratio = legend.devicePixelRatio();
  EXPECT_EQ(legend.pixelColor(swatch.center() * ratio), QColor(0, 255, 0));
  EXPECT_EQ(legend.pixelColor(swatch.topLeft() * ratio), QColor(Qt::black));  // its edge
  EXPECT_EQ(legend.pixelColor(frame.swatchRect(first).center() * ratio), QColor(0, 0, 255));

  box->setChecked(false);
  EXPECT_FALSE(second->isVisible());
  EXPECT_TRUE(first->isVisible());
  box->setChecked(true);
  EXPECT_TRUE(second->isVisible());
}

// The legend's widgets wait for the page to be shown; the curves are there at once.
TEST_F(ChartFrame, LegendIsMadeWhenThePageIsFirstShown) {
  QWidget page;
  auto* frame = new TFrameGraf(&page);
  for (int i = 0; i < 3; ++i) addCurve(*frame, {{1, 1}, {2, 2}}, QString("c%1").arg(i));
  EXPECT_FALSE(frame->isLegendBuilt());
  EXPECT_EQ(frame->findChildren<QCheckBox*>().size(), 1);  // only "Logarithmic"
  EXPECT_EQ(frame->legendCount(), 3);
  page.show();
  EXPECT_TRUE(frame->isLegendBuilt());
  EXPECT_EQ(frame->findChildren<QCheckBox*>().size(), 4);
  for (QCheckBox* box : frame->legendBoxes()) EXPECT_TRUE(box->isVisible());
  TGrafSeries* late = addCurve(*frame, {{1, 3}}, "late");
  ASSERT_NE(frame->boxOf(late), nullptr);
  EXPECT_TRUE(frame->boxOf(late)->isVisible());
  EXPECT_EQ(frame->boxOf(late)->text(), "late");
}

// The curves are drawn by the frame itself: each point lands where the axes put it, in the
// curve's colour, and a hidden curve is not drawn.
TEST_F(ChartFrame, CurvesAreDrawnWhereTheAxesPutThem) {
  TFrameGraf frame;
  frame.resize(700, 450);
  TGrafSeries* blue = addCurve(frame, {{1, 100}, {10, 900}, {100, 400}}, "blue");
  addCurve(frame, {{0.01, 2000}, {200, 300}, {5000, 50}}, "green");
  frame.show();
  auto pixelAt = [&](const QPointF& point) {
    const QImage image = frame.Chart1->grab().toImage();
    const QPoint at = frame.mapToChart(point).toPoint();
    return image.pixelColor(at * image.devicePixelRatio());
  };
  EXPECT_EQ(pixelAt({10, 900}), QColor(0, 0, 255));
  EXPECT_EQ(pixelAt({200, 300}), QColor(0, 255, 0));
  frame.setSeriesVisible(blue, false);
  EXPECT_FALSE(frame.boxOf(blue)->isChecked());
  EXPECT_NE(pixelAt({10, 900}), QColor(0, 0, 255));
  frame.cbLogarithmic->setChecked(false);  // a linear axis puts the points elsewhere
  EXPECT_EQ(pixelAt({200, 300}), QColor(0, 255, 0));
}

// Tick values are round: Qt's nice numbers on the value axis and a linear time axis, whole
// decades on a logarithmic one; both axes carry their unit.
TEST_F(ChartFrame, AxesHaveRoundTicksAndUnits) {
  TFrameGraf frame;
  addCurve(frame, {{0.001001, 477}, {14.0008, 1361.5}, {2.5, 919.3}}, "odd");
  auto* log = static_cast<QLogValueAxis*>(frame.timeAxis());
  EXPECT_DOUBLE_EQ(log->min(), 0.001);
  EXPECT_DOUBLE_EQ(log->max(), 100.0);
  QValueAxis* values = frame.valueAxis();
  EXPECT_EQ(values->titleText(), TFrameGraf::valueAxisTitle());
  EXPECT_FALSE(values->titleText().isEmpty());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[ms]");
  auto round = [](double min, double max, int ticks) {
    const double step = (max - min) / (ticks - 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(step)));
    const double m = step / magnitude;
    const bool niceStep = std::abs(m - 1) < 1e-9 || std::abs(m - 2) < 1e-9 || std::abs(m - 5) < 1e-9 ||
                          std::abs(m - 10) < 1e-9;
    return niceStep && std::abs(min / step - std::round(min / step)) < 1e-9;
  };
  EXPECT_TRUE(round(values->min(), values->max(), values->tickCount()))
      << values->min() << " .. " << values->max() << " in " << values->tickCount();
  EXPECT_LE(values->min(), 477);
  EXPECT_GE(values->max(), 1361.5);
  frame.cbLogarithmic->setChecked(false);
  auto* linear = static_cast<QValueAxis*>(frame.timeAxis());
  EXPECT_EQ(linear->titleText(), "[ms]");
  EXPECT_TRUE(round(linear->min(), linear->max(), linear->tickCount()))
      << linear->min() << " .. " << linear->max() << " in " << linear->tickCount();
}

// The labels the chart draws under its plot area, left to right.
QStringList timeAxisLabels(TFrameGraf& frame) {
  QApplication::processEvents();
  const QRectF plot = frame.Chart1->chart()->plotArea();
  std::vector<std::pair<qreal, QString>> found;
  for (QGraphicsItem* item : frame.Chart1->scene()->items()) {
    auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(item);
    if (!text || !text->isVisible() || text->toPlainText() == frame.timeAxis()->titleText()) continue;
    const QRectF at = text->sceneBoundingRect();
    if (at.top() >= plot.bottom()) found.emplace_back(at.center().x(), text->toPlainText());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList labels;
  for (const auto& f : found) labels << f.second;
  return labels;
}

// A logarithmic time axis labels every decade its range holds, the first one too: an OJIP
// curve from 0.01 ms, an NPQ curve from 0.001 s.
TEST_F(ChartFrame, LogAxisLabelsEveryDecadeItsRangeHolds) {
  struct Case {
    double first, last;
    QStringList labels;
  };
  const Case cases[] = {
      {0.01, 3000, {"0.01", "0.1", "1", "10", "100", "1000", "10000"}},
      {0.001, 60, {"0.001", "0.01", "0.1", "1", "10", "100"}},
      {0.0101, 14, {"0.01", "0.1", "1", "10", "100"}},
      {1e-5, 0.5, {"1e-05", "0.0001", "0.001", "0.01", "0.1", "1"}},
      {1, 1000, {"1", "10", "100", "1000"}},
  };
  for (const Case& c : cases) {
    TFrameGraf frame;
    frame.resize(900, 400);
    addCurve(frame, {{c.first, 10}, {c.last, 20}}, "curve");
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(timeAxisLabels(frame), c.labels) << c.first << " .. " << c.last << ": "
                                              << timeAxisLabels(frame).join(" ").toStdString();
    // The first point lies on the axis, at or right of its first tick.
    EXPECT_GE(frame.mapToChart({c.first, 10}).x(), frame.Chart1->chart()->plotArea().left() - 0.5);
  }
}

// The On/Off button and the logarithmic switch stand outside the chart: they cover neither
// the plot area nor the chart's own corner, at any size of the page. Run at scale 1 and, as
// a test of its own, at QT_SCALE_FACTOR=1.25.
TEST_F(ChartFrame, OnOffButtonSitsOutsideThePlotArea) {
  for (QSize size : {QSize(900, 500), QSize(600, 300), QSize(420, 160)}) {
    TFrameGraf frame;
    frame.resize(size);
    addCurve(frame, {{0.01, 400}, {3000, 2200}}, "curve");
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QApplication::processEvents();
    QChart* chart = frame.Chart1->chart();
    auto inFrame = [&](const QRectF& inChart) {
      const QPolygon view = frame.Chart1->mapFromScene(chart->mapToScene(inChart));
      return view.boundingRect().translated(frame.Chart1->pos()).intersected(frame.Chart1->geometry());
    };
    const QRect plot = inFrame(chart->plotArea());
    const QRect whole = inFrame(chart->rect());
    ASSERT_FALSE(plot.isEmpty());
    for (const QWidget* control : {static_cast<QWidget*>(frame.SpeedButton1), static_cast<QWidget*>(frame.cbLogarithmic)}) {
      const QRect at = control->geometry();
      SCOPED_TRACE(testing::Message() << control->objectName().toStdString() << " at " << at.x() << "," << at.y()
                                      << " " << at.width() << "x" << at.height() << " in " << size.width() << "x"
                                      << size.height());
      EXPECT_FALSE(at.intersects(plot));
      EXPECT_FALSE(at.intersects(whole));
      EXPECT_TRUE(frame.rect().contains(at));  // and on the page
    }
    // The button keeps the chart's bottom right corner, the switch its bottom left one.
    EXPECT_LE(std::abs(frame.SpeedButton1->geometry().right() - frame.Chart1->geometry().right()), 4);
    EXPECT_GE(frame.SpeedButton1->y(), frame.Chart1->geometry().bottom());
    EXPECT_LE(frame.cbLogarithmic->x(), 8);
  }
}

TEST_F(ChartFrame, TheLastCurveDecidesTheAxis) {
  TFrameGraf frame;
  addCurve(frame, {{0.001, 1}, {3000, 2}}, "ojip");
  EXPECT_TRUE(frame.isTimeAxisLogarithmic());
  EXPECT_GT(static_cast<QLogValueAxis*>(frame.timeAxis())->min(), 0.0);

  addCurve(frame, {{0, 1}, {60, 2}}, "npq", false, "[s]");
  EXPECT_FALSE(frame.cbLogarithmic->isChecked());
  ASSERT_FALSE(frame.isTimeAxisLogarithmic());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[s]");
  auto* linear = static_cast<QValueAxis*>(frame.timeAxis());
  EXPECT_DOUBLE_EQ(linear->min(), 0.0);
  EXPECT_DOUBLE_EQ(linear->max(), 3000.0);
  EXPECT_EQ(frame.Chart1->chart()->axes(Qt::Horizontal).size(), 1);  // the old axis went

  frame.cbLogarithmic->setChecked(true);
  EXPECT_TRUE(frame.isTimeAxisLogarithmic());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[s]");
}

TEST_F(ChartFrame, AnEmptyCurveStillGetsItsEntry) {
  TFrameGraf frame;
  TGrafSeries* empty = addCurve(frame, {}, "empty");
  EXPECT_EQ(frame.seriesOf(frame.boxOf(empty)), empty);
  EXPECT_EQ(empty->count(), 0);
  EXPECT_EQ(frame.series().size(), 1u);
  EXPECT_GT(static_cast<QLogValueAxis*>(frame.timeAxis())->min(), 0.0);
}

TEST_F(ChartFrame, OnOffIsOneStateForAllFrames) {
  TFrameGraf a, b;
  for (TFrameGraf* f : {&a, &b})
    for (int i = 0; i < 2; ++i) addCurve(*f, {{1, 1}}, "x");
  b.legendBoxes()[1]->setChecked(false);

  a.SpeedButton1->click();  // first click anywhere hides that frame's curves
  for (QCheckBox* box : a.legendBoxes()) {
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(a.seriesOf(box)->isVisible());
  }
  EXPECT_TRUE(b.legendBoxes()[0]->isChecked());
  EXPECT_TRUE(TFrameGraf::onOffState());

  b.SpeedButton1->click();  // the next click, in another frame, shows that frame's curves
  for (QCheckBox* box : b.legendBoxes()) {
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(b.seriesOf(box)->isVisible());
  }
  EXPECT_FALSE(a.legendBoxes()[0]->isChecked());
  EXPECT_FALSE(TFrameGraf::onOffState());
}

TEST_F(ChartFrame, LongLegendScrollsAndNewEntriesGoBelowTheLastOne) {
  TFrameGraf frame;
  frame.resize(600, 200);
  for (int i = 0; i < 20; ++i) addCurve(frame, {{1, 1}}, "x");
  frame.show();
  QScrollBar* bar = frame.scBox->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  QCheckBox* last = frame.boxOf(addCurve(frame, {{1, 1}}, "late"));
  const QCheckBox* before = frame.legendBoxes()[19];
  EXPECT_EQ(last->y() - before->y(), before->height() + 5);
  EXPECT_GE(last->parentWidget()->height(), last->y() + last->height());
}

TEST_F(ChartFrame, RemovingASeriesMovesTheLaterEntriesUp) {
  TFrameGraf frame;
  TGrafSeries* first = addCurve(frame, {{1, 1}}, "a");
  QCheckBox* second = frame.boxOf(addCurve(frame, {{1, 1}}, "b"));
  frame.RemoveSeries(first);
  EXPECT_EQ(frame.legendCount(), 1);
  EXPECT_EQ(second->y(), 0);
  EXPECT_EQ(frame.series().size(), 1u);
  EXPECT_EQ(frame.legendBoxes(), std::vector<QCheckBox*>{second});
}

// Every legend text is drawn whole: the room a box gives its text (what the style leaves
// beside the indicator, within the part of the box the legend's viewport shows) is at least
// the text's advance. Run at scale 1 and, as a test of its own, at QT_SCALE_FACTOR=1.25.
TEST_F(ChartFrame, EveryLegendTextFitsItsRoom) {
  TFrameGraf frame;
  frame.resize(800, 300);
  const QString texts[] = {"9:18:22  17.5.2024", "13:02:11  18.7.2014", "x",
                           "leaf 12 of the north plot, upper side", "Mittagsmessung Blatt 7"};
  for (int i = 0; i < 30; ++i) addCurve(frame, {{1, 1}}, texts[i % 5]);
  frame.show();
  frame.setLegendText(frame.series()[3].get(), "a description typed later, longer than the rest");
  QWidget* viewport = frame.scBox->viewport();
  ASSERT_GT(frame.scBox->verticalScrollBar()->maximum(), 0);  // the legend scrolls
  for (QCheckBox* box : frame.legendBoxes()) {
    QStyleOptionButton option;
    option.initFrom(box);
    option.text = box->text();
    const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    const int shownRight = std::min(box->x() + text.right() + 1, viewport->width());
    const int room = shownRight - (box->x() + text.left());
    EXPECT_LE(box->fontMetrics().horizontalAdvance(box->text()), room) << box->text().toStdString();
    EXPECT_GE(box->height(), box->fontMetrics().height()) << box->text().toStdString();
  }
  // The chart keeps the rest of the frame.
  EXPECT_EQ(frame.Chart1->width() + frame.Panel1->width(), frame.width());
  EXPECT_LE(frame.SpeedButton1->fontMetrics().horizontalAdvance(frame.SpeedButton1->text()),
            frame.SpeedButton1->width());
  QStyleOptionButton option;
  option.initFrom(frame.cbLogarithmic);
  option.text = frame.cbLogarithmic->text();
  const QRect text = frame.cbLogarithmic->style()->subElementRect(QStyle::SE_CheckBoxContents, &option,
                                                                 frame.cbLogarithmic);
  EXPECT_LE(frame.cbLogarithmic->fontMetrics().horizontalAdvance(frame.cbLogarithmic->text()), text.width());
}

// Closing a page of many curves costs no work per curve in the chart component: the frame
// hands it none of them.
TEST_F(ChartFrame, ManyCurvesStayOutOfTheChartComponent) {
  QWidget page;
  auto* frame = new TFrameGraf(&page);
  for (int i = 0; i < 500; ++i) addCurve(*frame, {{1, 1.0 * i}, {2, 2.0 * i}}, "c");
  page.show();
  EXPECT_EQ(frame->legendBoxes().size(), 500u);
  EXPECT_TRUE(frame->Chart1->chart()->series().isEmpty());
}

}  // namespace
