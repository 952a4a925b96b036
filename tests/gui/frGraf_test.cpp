#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QValueAxis>

#include "frGraf.h"

namespace {

QLineSeries* curve(TFrameGraf& frame, std::initializer_list<QPointF> points) {
  auto* s = new QLineSeries();
  s->setColor(frame.NextSeriesColor());
  for (const QPointF& p : points) s->append(p);
  return s;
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
    frame.AddSeries(curve(frame, {{1, 1}}), "[ms]", QString("c%1").arg(i), true);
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
  auto* first = curve(frame, {{1, 10}, {2, 20}});
  frame.AddSeries(first, "[ms]", "one", true);
  auto* second = curve(frame, {{1, 5}});
  QCheckBox* box = frame.AddSeries(second, "[ms]", "13:02:11  18.7.2014", true);
  EXPECT_EQ(box->text(), "13:02:11  18.7.2014");
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(frame.seriesOf(box), second);
  EXPECT_EQ(frame.boxOf(second), box);
  EXPECT_EQ(box->x(), 25);
  EXPECT_EQ(box->y(), box->height() + 5);
  EXPECT_EQ(box->width(), 155 - 25 - 5);
  QWidget* swatch = frame.swatchOf(box);
  ASSERT_NE(swatch, nullptr);
  EXPECT_EQ(swatch->geometry(), QRect(5, box->y(), 15, box->height()));
  EXPECT_TRUE(swatch->styleSheet().contains(QColor(0, 255, 0).name()));

  box->setChecked(false);
  EXPECT_FALSE(second->isVisible());
  EXPECT_TRUE(first->isVisible());
  box->setChecked(true);
  EXPECT_TRUE(second->isVisible());
}

TEST_F(ChartFrame, TheLastCurveDecidesTheAxis) {
  TFrameGraf frame;
  frame.AddSeries(curve(frame, {{0.001, 1}, {3000, 2}}), "[ms]", "ojip", true);
  EXPECT_TRUE(frame.isTimeAxisLogarithmic());
  EXPECT_GT(static_cast<QLogValueAxis*>(frame.timeAxis())->min(), 0.0);

  frame.AddSeries(curve(frame, {{0, 1}, {60, 2}}), "[s]", "npq", false);
  EXPECT_FALSE(frame.cbLogarithmic->isChecked());
  ASSERT_FALSE(frame.isTimeAxisLogarithmic());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[s]");
  auto* linear = static_cast<QValueAxis*>(frame.timeAxis());
  EXPECT_DOUBLE_EQ(linear->min(), 0.0);
  EXPECT_DOUBLE_EQ(linear->max(), 3000.0);
  // Every series follows the axis that replaced the old one.
  for (QAbstractSeries* s : frame.Chart1->chart()->series())
    EXPECT_TRUE(s->attachedAxes().contains(frame.timeAxis()));

  frame.cbLogarithmic->setChecked(true);
  EXPECT_TRUE(frame.isTimeAxisLogarithmic());
  EXPECT_EQ(frame.timeAxis()->titleText(), "[s]");
}

TEST_F(ChartFrame, AnEmptyCurveStillGetsItsEntry) {
  TFrameGraf frame;
  auto* empty = curve(frame, {});
  QCheckBox* box = frame.AddSeries(empty, "[ms]", "empty", true);
  EXPECT_EQ(frame.seriesOf(box), empty);
  EXPECT_EQ(frame.Chart1->chart()->series().size(), 1);
  EXPECT_GT(static_cast<QLogValueAxis*>(frame.timeAxis())->min(), 0.0);
}

TEST_F(ChartFrame, OnOffIsOneStateForAllFrames) {
  TFrameGraf a, b;
  for (TFrameGraf* f : {&a, &b})
    for (int i = 0; i < 2; ++i) f->AddSeries(curve(*f, {{1, 1}}), "[ms]", "x", true);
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
  for (int i = 0; i < 20; ++i) frame.AddSeries(curve(frame, {{1, 1}}), "[ms]", "x", true);
  frame.show();
  QScrollBar* bar = frame.scBox->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  QCheckBox* last = frame.AddSeries(curve(frame, {{1, 1}}), "[ms]", "late", true);
  const QCheckBox* before = frame.legendBoxes()[19];
  EXPECT_EQ(last->y() - before->y(), before->height() + 5);
  EXPECT_GE(last->parentWidget()->height(), last->y() + last->height());
}

TEST_F(ChartFrame, RemovingASeriesMovesTheLaterEntriesUp) {
  TFrameGraf frame;
  auto* first = curve(frame, {{1, 1}});
  frame.AddSeries(first, "[ms]", "a", true);
  QCheckBox* second = frame.AddSeries(curve(frame, {{1, 1}}), "[ms]", "b", true);
  frame.RemoveSeries(first);
  EXPECT_EQ(frame.legendCount(), 1);
  EXPECT_EQ(second->y(), 0);
  EXPECT_EQ(frame.Chart1->chart()->series().size(), 1);
}

}  // namespace
