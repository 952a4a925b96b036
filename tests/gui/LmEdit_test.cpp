/*
 * Exercises the integer and float edit boxes: the key filter and its warning beeps, the clamping
 * or restoring done when focus leaves, bounds set after a value, and reading text that is no
 * number. Focus is faked with sent events, and beeps are counted through a hook.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QTest>

#include "LmEdit.h"
#include "vxBeep.h"

namespace {

// Installs a beep hook that counts only exclamation beeps, and puts the previous hook back when it
// goes out of scope.
struct BeepCounter {
  int count = 0;
  vx::BeepHook previous;
  BeepCounter() { previous = vx::setBeepHook([this](unsigned kind) { if (kind == vx::kBeepExclamation) ++count; }); }
  ~BeepCounter() { vx::setBeepHook(previous); }
};

// Sends a synthetic focus event straight to the widget, so its focus handling runs without a shown
// window.
template <class E>
void enter(E& e) {
  QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(&e, &in);
}
template <class E>
void leave(E& e) {
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(&e, &out);
}

// Timeout field: range 1..20, text set at entry, replaced by typing, then focus leaves.
TEST(TIntEdit, LeavingClampsNormalisesOrRestoresEntryValue) {
  struct Case { const char* typed; const char* shown; };
  // An empty or lone minus entry is no number and restores the value 4 held at entry; the others
  // are clamped to 1..20 or lose their sign and leading zeros.
  const Case cases[] = {{"25", "20"}, {"0", "1"}, {"+7", "7"}, {"", "4"}, {"-", "4"}, {"00012", "12"}};
  for (const auto& c : cases) {
    TIntEdit e;
    e.SetMinValue(1);
    e.SetMaxValue(20);
    e.CheckRange = true;
    e.SetValue(4);
    enter(e);
    e.setText(c.typed);
    leave(e);
    EXPECT_EQ(e.text().toStdString(), c.shown) << "typed '" << c.typed << "'";
  }
}

TEST(TIntEdit, KeyFilterBeepsOnRefusedKeys) {
  BeepCounter beeps;
  TIntEdit e;
  e.setText("");
  QTest::keyClicks(&e, "1a2.3");
  EXPECT_EQ(e.text(), "123");
  // 'a' and '.' were refused, one beep each; Return below adds a third.
  EXPECT_EQ(beeps.count, 2);
  QTest::keyClick(&e, Qt::Key_Backspace);
  EXPECT_EQ(e.text(), "12");
  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_EQ(beeps.count, 3);
}

TEST(TIntEdit, RangeBoundsApplyAtOnceAndReversedBoundsSwap) {
  TIntEdit e;
  e.CheckRange = true;
  e.SetMaxValue(100);
  e.SetValue(5);
  e.SetMinValue(10);
  EXPECT_EQ(e.text(), "10");
  TIntEdit r;
  r.CheckRange = true;
  r.SetMinValue(20);
  r.SetMaxValue(1);
  r.setText("50");
  EXPECT_EQ(r.GetValue(), 20);
  r.setText("0");
  EXPECT_EQ(r.GetValue(), 1);
}

TEST(TIntEdit, UncheckedValueLeavesTextAndUnparsedNeverFocusedReadsZero) {
  TIntEdit e;
  e.setText("00123");
  EXPECT_EQ(e.GetValue(), 123);
  EXPECT_EQ(e.text(), "00123");
  e.setText("abc");
  EXPECT_EQ(e.GetValue(), 0);
  e.setText("99999999999");  // beyond 32 bits: not a number
  EXPECT_EQ(e.GetValue(), 0);
}

TEST(TFloatEdit, EnterIsSilentAndExponentsAndSeparatorPass) {
  BeepCounter beeps;
  TFloatEdit e;
  e.setText("");
  QTest::keyClicks(&e, "1.5e3x");
  QTest::keyClick(&e, Qt::Key_Return);
  EXPECT_EQ(e.text(), "1.5e3");
  EXPECT_EQ(beeps.count, 1);
  EXPECT_DOUBLE_EQ(e.GetValue(), 1500.0);
  e.CheckRange = true;
  e.SetMaxValue(0.25);  // the lower bound is still 0
  EXPECT_EQ(e.text(), "0.25");
}

}  // namespace
