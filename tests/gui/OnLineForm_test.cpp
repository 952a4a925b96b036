/*
 * Tests the online window against a fake instrument on a pseudo-terminal. Building the window asks
 * "DI" for a description of controls and "GP" for the protocols, then fills the Switches, Values,
 * Time and Protocols pages. The tests check which commands the user's actions send, how faulty or
 * broken answers are read, and how the window docks against the main window. The fixture's fields
 * shape the far end's answers and must be set before build(). The computer's clock is fixed, so
 * clock commands are predictable.
 */
#include "OnLineForm.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <ctime>
#include <functional>

#include "CapturedLog.h"
#include "TextFit.h"
#include "vxClock.h"
#include "vxFakeInstrument.h"
#include "vxUi.h"

using vxtest::FakeInstrument;
using Strings = std::vector<std::string>;

namespace {

// Line settings handed to the port when it opens the fake instrument's terminal.
const char* kLine = "baud=57600 parity=N data=8 stop=1";

// Commands, names and captions in both directions end with a zero byte.
std::string z(const std::string& s) { return s + std::string(1, '\0'); }
// Raw bytes from ints, each narrowed to char, for the binary parts of the answers.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

// The example description: a switch, an up-down value, a track-bar value, a clock, a choice
// and an unknown record.
const std::string kSwitchLD = B({1, 0, 1, 'L', 'D'}) + z("Display") + z("On") + z("Off");
const std::string kValueBR = B({2, 0, 0, 12, 'B', 'R'}) + z("Brightness") + z("%") + B({0, 0, 0, 20});
const std::string kValueGN = B({2, 0, 0, 5, 'G', 'N'}) + z("Gain") + z("") + B({0, 0, 0, 21});
const std::string kClock = B({3, 0, 0, 0, 24, 5, 17, 14, 30, 0});
const std::string kChoiceMO = B({4, 0, 2, 'M', 'O'}) + z("Mode") + B({3}) + z("A") + z("B") + z("C");
const std::string kUnknown = B({7, 0});
// The records follow one another and a single zero byte ends the answer; the first test relies on
// that ending.
const std::string kDescription = kSwitchLD + kValueBR + kValueGN + kClock + kChoiceMO + kUnknown + B({0});
// Each protocol is its letter and a zero-ended name; a zero byte closes the list.
const std::string kProtocols = "A" + z("OJIP") + "B" + z("NDVI") + B({0});

// The width the window's tab bar needs to show every caption whole.
int minimumTabsWidth(TFormOnLine& f) {
  // The tab bar's size hint plus the frame on both sides and 4 pixels; the tests compare the
  // window's width with it.
  return f.PgCtrl->tabBar()->sizeHint().width() +
         2 * f.PgCtrl->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, f.PgCtrl) + 4;
}

// The computer's clock during the tests: 2024-01-02 03:04:05.
const vx::TDateTimeFields kNow{2024, 1, 2, 3, 4, 5};

// A window built from the answers of a far end on a pseudo-terminal.
class OnlineWindow : public testing::Test {
protected:
  // The far end answers from these three fields, so a test changes them before build().
  std::string description = kDescription;
  std::string protocols = kProtocols;
  bool hangUpOnDescription = false;
  // Every command the far end reads goes to answer(), and its result is the reply.
  FakeInstrument far{[this](const std::string& c) { return answer(c); }};
  verdanix::TSerial port;
  // Both clock fields are the same fixed instant; the override holds it for the fixture's
  // lifetime, so synchronising sends 240102030405.
  vx::TFixedClock clock{kNow, kNow};
  vx::TClockOverride clockOverride{clock};
  // Becomes null once the window deletes itself on close, which makes the delete in TearDown a
  // no-op.
  QPointer<TFormOnLine> form;

  // "DI" gets the description and may hang the line up after replying, "GP" the protocols, and
  // anything else an empty reply.
  std::string answer(const std::string& c) {
    if (c == z("DI")) {
      if (hangUpOnDescription) far.hangUpAfterReply();
      return description;
    }
    if (c == z("GP")) return protocols;
    return "";
  }
  void SetUp() override {
    verdanix::replyTimeout = 1;
    ASSERT_TRUE(port.open(far.path(), kLine));
  }
  void TearDown() override { delete form.data(); }

  // The port is given before UpdateControls, which asks "DI" and "GP"; dock side 1 is the main
  // window's bottom, as the docking test shows.
  TFormOnLine& build() {
    form = new TFormOnLine();
    form->SetSerial(&port);
    form->SetDockSide(1);
    form->UpdateControls();
    return *form;
  }
  // Waits for the commands after "DI" and "GP" and returns them.
  Strings sentAfterAnswers(size_t n) {
    far.waitForTranscript(2 + n);
    Strings all = far.transcript();
    return Strings(all.begin() + std::min<size_t>(2, all.size()), all.end());
  }
  // Null when no value edit has this code, so callers assert before use.
  TExtraLE* edit(const std::string& code) {
    for (TExtraLE* e : form->valueTab()->edits)
      if (e->code == code) return e;
    return nullptr;
  }
  QStringList tabCaptions() const {
    QStringList out;
    for (int i = 0; i < form->PgCtrl->count(); ++i) out << form->PgCtrl->tabText(i);
    return out;
  }
};

TEST(OnlineLayout, GridKeepsTheTotalWidthAwayFromFiveHundred) {
  // Each case is cell width and count, then the columns and rows expected.
  struct Case { int width, cells, cols, rows; };
  for (const Case c : {Case{90, 4, 2, 2}, Case{90, 9, 3, 3}, Case{220, 4, 2, 2}, Case{550, 1, 1, 1},
                       Case{150, 3, 2, 2}, Case{100, 10, 4, 3}, Case{160, 5, 3, 2}, Case{280, 4, 1, 4},
                       Case{160, 2, 2, 1}}) {
    // grid writes both outputs; the starting values do not matter.
    int cols = 0, rows = 1;
    TLayout::grid(c.width, c.cells, cols, rows);
    EXPECT_EQ(cols, c.cols) << c.width << " x " << c.cells;
    EXPECT_EQ(rows, c.rows) << c.width << " x " << c.cells;
  }
}

TEST(OnlineLayout, SizeIsClampedToTheWindowLimits) {
  // Kind, cell width and height, and count, then the window size expected; the last two cases
  // reach the height of 450 and a width of 635 or 700.
  struct Case { int kind, w, h, n, width, height; };
  for (const Case c : {Case{0, 90, 145, 4, 210, 320}, Case{1, 100, 25, 3, 200, 115}, Case{0, 330, 110, 1, 355, 135},
                       Case{0, 200, 200, 9, 635, 450}, Case{1, 700, 25, 30, 700, 450}}) {
    int width = 0, height = 0;
    TLayout::size(c.kind, c.w, c.h, c.n, width, height);
    EXPECT_EQ(width, c.width) << c.kind << " " << c.w << " " << c.n;
    EXPECT_EQ(height, c.height) << c.kind << " " << c.w << " " << c.n;
  }
}

// One TLayout is called again and again and hands out the next cell each time: 90x145 cells with
// 10 pixels between them step by 100 across and by 150 down, from (10, 10).
TEST(OnlineLayout, PositionsFillTheGridRowByRow) {
  TLayout grid;
  std::vector<std::pair<int, int>> cells;
  for (int i = 0; i < 4; ++i) {
    int left = 0, top = 0;
    grid.position(0, 90, 145, 4, left, top);
    cells.emplace_back(left, top);
  }
  EXPECT_EQ(cells, (std::vector<std::pair<int, int>>{{10, 10}, {110, 10}, {10, 160}, {110, 160}}));

  // Kind 1 stacks the cells in one column, 30 pixels apart for a height of 25.
  TLayout column;
  std::vector<std::pair<int, int>> rows;
  for (int i = 0; i < 3; ++i) {
    int left = 0, top = 0;
    column.position(1, 100, 25, 3, left, top);
    rows.emplace_back(left, top);
  }
  EXPECT_EQ(rows, (std::vector<std::pair<int, int>>{{50, 10}, {50, 40}, {50, 70}}));
}

TEST_F(OnlineWindow, BuildsItsTabsFromTheDescriptionAndTheProtocols) {
  vxtest::CapturedLog log;
  TFormOnLine& f = build();
  // the unknown record took its two bytes and the answer ended at its zero byte
  EXPECT_EQ(log.text().find("Error in"), std::string::npos) << log.text();
  EXPECT_EQ(tabCaptions(), (QStringList{"Switches", "Values", "Time", "Protocols"}));
  // The protocol page is the one shown when the window opens.
  EXPECT_EQ(f.PgCtrl->currentWidget(), f.protocolTab());
  EXPECT_TRUE(f.isVisible());

  ASSERT_EQ(f.switchTab()->groups.size(), 1u);
  TRadioGroupOnline* ld = f.switchTab()->groups[0];
  EXPECT_EQ(ld->code, "LD");
  EXPECT_EQ(ld->title(), "Display");
  EXPECT_EQ(ld->item(0), "Off");
  EXPECT_EQ(ld->item(1), "On");
  EXPECT_EQ(ld->ItemIndex(), 1);
  EXPECT_EQ(ld->height(), 55);

  TExtraLE* br = edit("BR");
  ASSERT_TRUE(br && br->upDown);
  EXPECT_FALSE(br->trackBar);
  EXPECT_EQ(br->text(), "12");
  EXPECT_EQ(br->upDown->Position(), 12);
  EXPECT_EQ(br->label->text(), "0 - 20 [%]");
  TExtraLE* gn = edit("GN");
  ASSERT_TRUE(gn && gn->trackBar);
  EXPECT_FALSE(gn->upDown);
  EXPECT_EQ(gn->trackBar->value(), 16);
  EXPECT_EQ(gn->label->text(), "0 - 21");

  ASSERT_EQ(f.valueTab()->choices.size(), 1u);
  TRadioGroupOnline* mo = f.valueTab()->choices[0];
  EXPECT_EQ(mo->code, "MO");
  EXPECT_EQ(mo->count(), 3);
  EXPECT_EQ(mo->ItemIndex(), 2);
  // the choices follow the two value boxes in the grid, in the value boxes' cell size
  EXPECT_EQ(mo->size(), f.valueTab()->boxes[0]->size());
  EXPECT_EQ(mo->pos(), QPoint(10, 160));

  ASSERT_EQ(f.timeTab()->clocks.size(), 1u);
  const TClockBox& c = f.timeTab()->clocks[0];
  EXPECT_EQ(c.time->time(), QTime(14, 30, 0));
  EXPECT_EQ(c.date->date(), QDate(2024, 5, 17));
  EXPECT_FALSE(c.time->isEnabled());
  EXPECT_FALSE(c.sync->isChecked());

  ASSERT_EQ(f.protocolTab()->buttons.size(), 2u);
  EXPECT_EQ(f.protocolTab()->buttons[0]->letter, "A");
  EXPECT_EQ(f.protocolTab()->buttons[0]->text(), "OJIP");
  EXPECT_EQ(f.protocolTab()->buttons[1]->letter, "B");
  // the window fits the active page's scroll box, and the tabs' whole captions
  EXPECT_EQ(f.width(), std::max(f.protocolTab()->scrollBox->width() + 10, minimumTabsWidth(f)));
  EXPECT_GE(f.height(), f.protocolTab()->scrollBox->height() + 30);

  // the program's own changes send nothing: the enabling, the clock's tick, a page change
  f.EnableControls(false);
  EXPECT_FALSE(ld->button(0)->isEnabled());
  EXPECT_FALSE(c.sync->isEnabled());
  f.EnableControls(true);
  EXPECT_TRUE(c.time->isEnabled());
  // A tick advances the shown time by one second.
  f.VXTimerTimer(c);
  EXPECT_EQ(c.time->time(), QTime(14, 30, 1));
  f.PgCtrl->setCurrentWidget(f.valueTab());
  EXPECT_EQ(f.width(), std::max(f.valueTab()->scrollBox->width() + 10, minimumTabsWidth(f)));
  // the answers were asked once, each request three bytes, and nothing else went out
  ASSERT_TRUE(far.waitForTranscript(2));
  EXPECT_EQ(far.transcript(), (Strings{z("DI"), z("GP")}));
}

TEST_F(OnlineWindow, EachUserActionSendsOneCommand) {
  TFormOnLine& f = build();
  f.EnableControls(true);
  TRadioGroupOnline* ld = f.switchTab()->groups[0];
  TRadioGroupOnline* mo = f.valueTab()->choices[0];
  TExtraLE* br = edit("BR");
  TExtraLE* gn = edit("GN");
  const TClockBox c = f.timeTab()->clocks[0];
  // A step with an empty command must send nothing, so the list of commands expected does not
  // grow.
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string sent;
  };
  // The computer's time, 2024-01-02 03:04:05, goes out as 240102030405; the date picker keeps the
  // time set just before, giving 251231101112.
  const std::vector<Step> steps = {
      {"switch item 0", [&] { static_cast<QAbstractButton*>(ld->button(0))->click(); }, z("DSLD0")},
      {"choice item 0", [&] { static_cast<QAbstractButton*>(mo->button(0))->click(); }, z("DSMO0")},
      {"up-down up", [&] { br->upDown->upButton()->click(); }, z("DSBR13")},
      {"track bar one step", [&] { gn->trackBar->triggerAction(QAbstractSlider::SliderSingleStepAdd); }, z("DSGN4")},
      {"edit and Enter", [&] {
         // The letter is dropped, so Return sends 12.
         br->setText("12a");
         QTest::keyClick(br, Qt::Key_Return);
       }, z("DSBR12")},
      {"protocol button", [&] { f.protocolTab()->buttons[1]->click(); }, z("RPB")},
      {"synchronise ticked", [&] { c.sync->click(); }, z("DSTM240102030405")},
      {"Send button", [&] { c.send->click(); }, ""},
      {"time picker", [&] { c.time->setTime(QTime(10, 11, 12)); }, z("DSTM240102101112")},
      {"date picker", [&] { c.date->setDate(QDate(2025, 12, 31)); }, z("DSTM251231101112")},
  };
  // The commands expected so far; every step compares the whole list, so an extra or lost command
  // shows at the step that caused it.
  Strings expected;
  for (const Step& s : steps) {
    s.act();
    if (!s.sent.empty()) expected.push_back(s.sent);
    EXPECT_EQ(sentAfterAnswers(expected.size()), expected) << s.what;
  }
  EXPECT_EQ(br->text(), "12");
  EXPECT_EQ(br->upDown->Position(), 12);
  EXPECT_EQ(gn->text(), "4");
  EXPECT_EQ(mo->ItemIndex(), 0);
  // ticking the box took the computer's time; Send gave the pickers back and unticked it
  EXPECT_FALSE(c.sync->isChecked());
  EXPECT_TRUE(c.time->isEnabled());
}

TEST_F(OnlineWindow, ValueEditKeepsDigitsAndTheInstrumentsRange) {
  TFormOnLine& f = build();
  TExtraLE* br = edit("BR");
  TExtraLE* gn = edit("GN");
  // Characters other than digits are dropped as soon as the text is set.
  br->setText("1x5");
  EXPECT_EQ(br->text(), "15");
  // past the maximum the edit, the up-down and the command take the maximum
  br->setText("99");
  f.valueTab()->ValueExit(br);
  EXPECT_EQ(br->text(), "20");
  EXPECT_EQ(br->upDown->Position(), 20);
  gn->setText("7");
  f.valueTab()->ValueExit(gn);
  EXPECT_EQ(gn->trackBar->value(), 14);
  EXPECT_EQ(sentAfterAnswers(2), (Strings{z("DSBR20"), z("DSGN7")}));
  // an empty edit is no number: an error box, nothing sent
  vx::TScriptedUi ui;
  br->setText("");
  f.valueTab()->ValueExit(br);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "'' is not a valid integer value");
  // at the end of its range the up-down sends nothing
  br->setText("20");
  f.valueTab()->ValueExit(br);
  // At 20 the up press sends nothing; the down press sends 19, the fourth command.
  br->upDown->upButton()->click();
  br->upDown->downButton()->click();
  EXPECT_EQ(sentAfterAnswers(4), (Strings{z("DSBR20"), z("DSGN7"), z("DSBR20"), z("DSBR19")}));
}

TEST_F(OnlineWindow, LeavingAnEditSendsItsValueButClosingDoesNot) {
  TFormOnLine& f = build();
  f.PgCtrl->setCurrentWidget(f.valueTab());
  QApplication::setActiveWindow(&f);
  ASSERT_TRUE(f.isActiveWindow());
  TExtraLE* br = edit("BR");
  br->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(br->hasFocus());
  // Leaving BR sends its value once, here 12.
  edit("GN")->setFocus(Qt::TabFocusReason);  // focus moves on inside the window
  EXPECT_EQ(sentAfterAnswers(1), (Strings{z("DSBR12")}));
  f.close();  // the focused edit goes with the window, silently
  // Closing only schedules the deletion; flushing the deferred deletes frees the window so the
  // pointer reads null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  br = nullptr;
  // nothing followed: the next command the far end sees comes from the next window
  description = B({0});
  protocols = B({0});
  TFormOnLine& next = build();
  next.sendCommand("RPA");
  EXPECT_EQ(sentAfterAnswers(4), (Strings{z("DSBR12"), z("DI"), z("GP"), z("RPA")}));
}

TEST_F(OnlineWindow, ClockRollsOverAtMidnight) {
  TFormOnLine& f = build();
  const TClockBox c = f.timeTab()->clocks[0];
  {
    // The blockers stop these settings from sending a clock command, so only the ticks below
    // change the clock.
    const QSignalBlocker bt(c.time), bd(c.date);
    c.time->setTime(QTime(23, 59, 59));
    c.date->setDate(QDate(2024, 2, 28));
  }
  f.VXTimerTimer(c);
  // 2024 is a leap year: one second after 23:59:59 on 28 February is midnight on the 29th.
  EXPECT_EQ(c.time->time(), QTime(0, 0, 0));
  EXPECT_EQ(c.date->date(), QDate(2024, 2, 29));
  f.VXTimerTimer(c);
  EXPECT_EQ(c.time->time(), QTime(0, 0, 1));
  EXPECT_EQ(c.date->date(), QDate(2024, 2, 29));
  // Only "DI" and "GP" went out: the ticks sent nothing.
  ASSERT_TRUE(far.waitForTranscript(2));
  EXPECT_EQ(far.transcript().size(), 2u);
}

TEST_F(OnlineWindow, FaultyDescriptionsAreShownSafely) {
  struct Case {
    const char* what;
    std::string description;
    QDateTime shown;
    int switchIndex, choiceIndex, choiceItems;
  };
  const QDateTime now(QDate(2024, 1, 2), QTime(3, 4, 5));
  const QDateTime instrument(QDate(2024, 5, 17), QTime(14, 30, 0));
  auto with = [](std::string sw, std::string clock, std::string choice) {
    return sw + kValueBR + clock + choice + B({0});
  };
  const std::string badState = B({1, 0, 2, 'L', 'D'}) + z("Display") + z("On") + z("Off");
  const std::string badChoice = B({4, 0, 3, 'M', 'O'}) + z("Mode") + B({3}) + z("A") + z("B") + z("C");
  const std::string noItems = B({4, 0, 0, 'M', 'O'}) + z("Mode") + B({0});
  // A clock the calendar rejects shows the computer's time instead; a switch or choice state
  // beyond its items leaves the same indexes as the sound case, and a choice without items has
  // index -1.
  const std::vector<Case> cases = {
      {"sound", with(kSwitchLD, kClock, kChoiceMO), instrument, 1, 2, 3},
      {"month 13", with(kSwitchLD, B({3, 0, 0, 0, 24, 13, 17, 14, 30, 0}), kChoiceMO), now, 1, 2, 3},
      {"30 February", with(kSwitchLD, B({3, 0, 0, 0, 24, 2, 30, 14, 30, 0}), kChoiceMO), now, 1, 2, 3},
      {"hour 24", with(kSwitchLD, B({3, 0, 0, 0, 24, 5, 17, 24, 30, 0}), kChoiceMO), now, 1, 2, 3},
      {"year 2255", with(kSwitchLD, B({3, 0, 0, 0, 255, 5, 17, 14, 30, 0}), kChoiceMO), now, 1, 2, 3},
      {"state past the items", with(badState, kClock, badChoice), instrument, 1, 2, 3},
      {"choice without items", with(kSwitchLD, kClock, noItems), instrument, 1, -1, 0},
  };
  for (const Case& k : cases) {
    description = k.description;
    const char* variant = k.what;
    vxtest::CapturedLog log;
    TFormOnLine& f = build();
    ASSERT_EQ(f.timeTab()->clocks.size(), 1u) << variant;
    const TClockBox& c = f.timeTab()->clocks[0];
    EXPECT_EQ(QDateTime(c.date->date(), c.time->time()), k.shown) << variant;
    ASSERT_EQ(f.switchTab()->groups.size(), 1u) << variant;
    EXPECT_EQ(f.switchTab()->groups[0]->ItemIndex(), k.switchIndex) << variant;
    ASSERT_EQ(f.valueTab()->choices.size(), 1u) << variant;
    TRadioGroupOnline* choice = f.valueTab()->choices[0];
    EXPECT_EQ(choice->ItemIndex(), k.choiceIndex) << variant;
    EXPECT_EQ(choice->count(), k.choiceItems) << variant;
    // Even with no items the group keeps a visible height.
    EXPECT_GT(choice->height(), 0) << variant;
    // the whole answer was read: the protocols came after it
    EXPECT_EQ(f.protocolTab()->buttons.size(), 2u) << variant;
    EXPECT_EQ(log.text().find("Error in DI"), std::string::npos) << variant;
    delete form.data();
  }
}

TEST_F(OnlineWindow, BrokenAnswersEndTheirReadingAndKeepWhatWasBuilt) {
  struct Case {
    const char* what;
    std::string description, protocols;
    bool hangUp;
    int switches;  // -1: whatever the line kept
    size_t buttons;
    bool diError, gpError;
  };
  // The whole switch record, then the first seven bytes of the value record.
  const std::string cut = kSwitchLD + kValueBR.substr(0, 7);
  const std::vector<Case> cases = {
      {"cut in a value record", cut, kProtocols, false, 1, 2, true, false},
      {"silent instrument", "", kProtocols, false, 0, 2, true, false},
      {"endless text", kSwitchLD + B({1, 0, 0, 'X', 'Y'}) + std::string(300, 'a'), kProtocols, false, 1, 2, true, false},
      {"cut protocol list", kDescription, "A" + z("OJIP") + "B" + "ND", false, 1, 1, false, true},
      {"empty answers", B({0}), B({0}), false, 0, 0, false, false},
      {"line hung up after the description", cut, kProtocols, true, -1, 0, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    description = k.description;
    protocols = k.protocols;
    hangUpOnDescription = k.hangUp;
    vxtest::CapturedLog log;
    TFormOnLine& f = build();
    // Once the line is hung up the switch count is not checked.
    if (k.switches >= 0) {
      EXPECT_EQ(f.switchTab() ? f.switchTab()->groups.size() : 0u, size_t(k.switches));
    }
    EXPECT_EQ(f.protocolTab() ? f.protocolTab()->buttons.size() : 0u, k.buttons);
    const std::string text = log.text();
    EXPECT_EQ(text.find("Error in DI\n") != std::string::npos, k.diError) << text;
    EXPECT_EQ(text.find("Error in GP\n") != std::string::npos, k.gpError) << text;
    // Every case reaches the end of the update, even after an error.
    EXPECT_NE(text.find("UpdateControl...Finish\n"), std::string::npos);
    // the port lock was given back
    auto count = [&text](const std::string& what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    // Each lock is matched by an unlock, however the reading ended.
    EXPECT_EQ(count("TSerial.lock\n"), count("TSerial.ulock\n"));
    // Empty answers give no pages until controls are enabled, which creates the four pages.
    if (k.description == B({0})) {
      EXPECT_EQ(f.PgCtrl->count(), 0);
      f.EnableControls(true);
      EXPECT_EQ(tabCaptions(), (QStringList{"Switches", "Values", "Time", "Protocols"}));
    }
    delete form.data();
  }
}

// A line lost while the window is open: the user's change cannot go out, which is logged,
// and the window stays as it was.
TEST_F(OnlineWindow, ACommandOnALostLineIsLoggedAndTheWindowStays) {
  TFormOnLine& f = build();
  ASSERT_NE(f.switchTab(), nullptr);
  f.EnableControls(true);
  // The instrument takes one more command and is gone.
  far.hangUpAfterReply();
  f.protocolTab()->buttons[1]->click();
  // A negative queue length is taken to mean the port has noticed the line is gone.
  ASSERT_TRUE(QTest::qWaitFor([this] { return port.inQueue() < 0; }, 5000));
  vxtest::CapturedLog log;
  static_cast<QAbstractButton*>(f.switchTab()->groups[0]->button(0))->click();
  EXPECT_NE(log.text().find("TFormOnLine: 'DSLD0' was not sent"), std::string::npos) << log.text();
  // The clicked item stays selected even though its command failed.
  EXPECT_EQ(f.switchTab()->groups[0]->ItemIndex(), 0);
  EXPECT_TRUE(f.switchTab()->isEnabled());
}

TEST_F(OnlineWindow, ChoicesAloneKeepAVisibleSize) {
  // Two choice records and nothing else: no value edit gives their cells a size.
  description = kChoiceMO + B({4, 0, 0, 'S', 'P'}) + z("Speed") + B({2}) + z("slow") + z("fast") + B({0});
  TFormOnLine& f = build();
  ASSERT_EQ(f.valueTab()->choices.size(), 2u);
  for (TRadioGroupOnline* g : f.valueTab()->choices) {
    EXPECT_GE(g->height(), 55);
    EXPECT_GE(g->width(), g->sizeHint().width());
  }
  // The two groups sit in different cells instead of on top of each other.
  EXPECT_NE(f.valueTab()->choices[0]->pos(), f.valueTab()->choices[1]->pos());
}

TEST_F(OnlineWindow, RangeGivenTheWrongWayRoundIsTurnedAround) {
  // The range arrives as 40 then 10; the window turns it into 10..40.
  description = B({2, 0, 0, 30, 'W', 'R'}) + z("Wrong") + z("") + B({0, 40, 0, 10}) + B({0});
  TFormOnLine& f = build();
  TExtraLE* wr = edit("WR");
  ASSERT_TRUE(wr && wr->trackBar);
  EXPECT_EQ(wr->label->text(), "10 - 40");
  EXPECT_EQ(wr->trackBar->value(), 20);
  wr->setText("50");
  f.valueTab()->ValueExit(wr);
  // 50 is above the corrected top of the range and goes out as 40.
  EXPECT_EQ(sentAfterAnswers(1), (Strings{z("DSWR40")}));
}

TEST_F(OnlineWindow, ClosedPortOpensAnEmptyWindow) {
  // With the port closed nothing is asked, so the window opens with no pages.
  port.close();
  TFormOnLine& f = build();
  EXPECT_EQ(f.PgCtrl->count(), 0);
  f.EnableControls(true);
  EXPECT_EQ(f.PgCtrl->count(), 4);
  EXPECT_EQ(far.transcript().size(), 0u);
}

TEST_F(OnlineWindow, DocksAgainstTheMainWindowAndFollowsADrag) {
  // The hook below makes this widget the main window the online window docks against.
  QWidget main;
  main.setGeometry(20, 20, 700, 540);  // within the screen
  main.show();
  onlineHooks().mainWindow = [&main] { return &main; };
  TFormOnLine& f = build();
  const QRect m = main.frameGeometry();
  // Docked at the bottom, as build() asks, in the main window's bottom right corner.
  EXPECT_EQ(f.frameGeometry().right(), m.right());
  EXPECT_EQ(f.frameGeometry().bottom(), m.bottom());

  f.activateWindow();
  QApplication::setActiveWindow(&f);
  ASSERT_TRUE(f.isActiveWindow());
  // dragged up past the main window's centre: it snaps 20 pixels below the top edge
  f.move(f.x() - 50, m.top() + 30);
  EXPECT_EQ(f.dockSide(), 2);
  EXPECT_EQ(f.frameGeometry().top(), m.top() + 20);
  EXPECT_EQ(f.frameGeometry().right(), m.right());
  // and down again past the centre: back to the bottom
  f.move(f.x(), m.bottom() - f.height());
  EXPECT_EQ(f.dockSide(), 1);
  EXPECT_EQ(f.frameGeometry().bottom(), m.bottom());

  // a window taller than the main window's half does not flip back and forth on its own
  f.resize(f.width(), 500);
  f.move(f.x(), m.top() + 10);
  const int side = f.dockSide();
  // Pending events could move the window again; the side must not change by itself.
  QCoreApplication::processEvents();
  EXPECT_EQ(f.dockSide(), side);
  onlineHooks().mainWindow = nullptr;
}

// A main window that reaches past the screen's edge keeps the online window on the screen,
// as near its corner as the screen allows.
TEST_F(OnlineWindow, DocksWithinTheScreenWhenTheMainWindowReachesPastIt) {
  QWidget main;
  const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
  // The main window is as large as the available screen but shifted by 100, so its corner lies off
  // screen.
  main.setGeometry(room.left() + 100, room.top() + 100, room.width(), room.height());
  main.show();
  onlineHooks().mainWindow = [&main] { return &main; };
  TFormOnLine& f = build();
  EXPECT_TRUE(room.contains(f.frameGeometry()))
      << f.frameGeometry().x() << "," << f.frameGeometry().y() << " " << f.width() << "x" << f.height();
  EXPECT_EQ(f.frameGeometry().right(), room.right());
  onlineHooks().mainWindow = nullptr;
}

}  // namespace

TEST_F(OnlineWindow, LargeNumbersGoOutWhole) {
  // An up-down value near the top of the 16-bit range and a choice of twelve items.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += z("item " + std::to_string(i));
  // An up-down value of 40005 and a choice of twelve items; the commands below check that all five
  // digits and both digits of index 11 go out.
  description = B({2, 0, 0x9C, 0x45, 'H', 'V'}) + z("High") + z("") + B({0x9C, 0x40, 0x9C, 0x4A}) +
                B({4, 0, 0, 'C', 'H'}) + z("Channel") + B({12}) + twelve + B({0});
  TFormOnLine& f = build();
  f.EnableControls(true);
  TExtraLE* hv = edit("HV");
  ASSERT_TRUE(hv && hv->upDown);
  EXPECT_EQ(hv->text(), "40005");
  ASSERT_EQ(f.valueTab()->choices.size(), 1u);
  TRadioGroupOnline* ch = f.valueTab()->choices[0];
  hv->upDown->upButton()->click();
  EXPECT_EQ(sentAfterAnswers(1), (Strings{z("DSHV40006")}));
  static_cast<QAbstractButton*>(ch->button(11))->click();
  EXPECT_EQ(sentAfterAnswers(2), (Strings{z("DSHV40006"), z("DSCH11")}));
}

namespace {

// Every caption of every page fits, for the example and for an instrument with long names,
// at the default font and at 125% of it: the tabs show their whole captions, the clock its
// "Synchronize with computer time".
class OnlineWindowTextFit : public OnlineWindow {};

TEST_F(OnlineWindowTextFit, EveryPageAndTheTabBarAtTheDefaultAndALargerFont) {
  const std::string longNames =
      B({1, 0, 0, 'M', 'L'}) + z("Measuring light intensity") + z("Automatic") + z("Manual, set below") +
      B({2, 0, 0x0B, 0xB8, 'A', 'L'}) + z("Actinic light") + z("\xB5mol/m\xB2s") + B({0, 0, 0x0B, 0xB8}) +
      B({2, 0, 0, 3, 'D', 'G'}) + z("Detector gain") + z("") + B({0, 0, 0, 9}) + kClock +
      B({4, 0, 1, 'F', 'R'}) + z("Flash repetition") + B({2}) + z("Every 5 s") + z("Every 60 s") + B({0});
  const std::string longProtocols = "A" + z("OJIP") + "B" + z("Light curve with dark relaxation") + B({0});
  // Every combination of font factor and example gets a fresh window; the scaled font lasts for
  // one pass.
  for (double factor : {1.0, 1.25}) {
    for (int example = 0; example < 2; ++example) {
      vxtest::ScaledFont font(factor);
      description = example == 0 ? kDescription : longNames;
      protocols = example == 0 ? kProtocols : longProtocols;
      TFormOnLine& f = build();
      f.EnableControls(true);
      if (example == 1) {
        ASSERT_NE(edit("AL"), nullptr);
        // The two value bytes shown as 3000 in this example.
        EXPECT_EQ(edit("AL")->text(), "3000");
        EXPECT_EQ(f.valueTab()->choices.size(), 1u);
        EXPECT_EQ(f.switchTab()->groups.size(), 1u);
      }
      for (int i = 0; i < f.PgCtrl->count(); ++i) {
        f.PgCtrl->setCurrentIndex(i);
        // Lets the page lay itself out before its texts are measured.
        QCoreApplication::processEvents();
        const auto misfits = vxtest::textMisfits(&f);
        EXPECT_TRUE(misfits.empty()) << "font x" << factor << " example " << example << " page "
                                     << f.PgCtrl->tabText(i).toStdString() << vxtest::joined(misfits);
      }
      delete form.data();
    }
  }
}

}  // namespace
