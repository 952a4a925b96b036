/*
 * Checks the three-button online control window against a fake instrument that records each
 * command it receives and never answers. The fixture opens a serial port to that fake end and
 * routes the form's device-state hooks to a local int, logging every write in order. It also
 * shortens the shared static pause to 20 ms and hands the port to the form. The tests cover layout
 * and text fit, the command each button sends, and the state written around a pause. They also
 * cover gating on state and enablement, closing mid-pause, falling back to TDevice when no hooks
 * are set, and a closed port.
 */
#include "wqOnline11.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "CapturedLog.h"
#include "TextFit.h"
#include "vxFakeInstrument.h"
#include "wqDevice.h"

using vxtest::FakeInstrument;
using Strings = std::vector<std::string>;

namespace {

// Appends one NUL byte, because commands reach the far end with a terminating zero, so "RP0"
// appears in the transcript as four characters.
std::string z(const std::string& s) { return s + std::string(1, '\0'); }

// The three-button window on a far end that only listens, with the device state kept here.
class Online11 : public testing::Test {
protected:
  // The responder returns an empty string for every request, so the far end only listens and the
  // form never gets a reply.
  FakeInstrument far{[](const std::string&) { return std::string(); }};
  verdanix::TSerial port;
  // Starts at 2, the value under which clicks in these tests send a command; the form writes 5
  // while pausing and 2 when the pause ends.
  int state = 2;
  // Every value the form passes to setDeviceState, in call order, so a test can check the exact
  // sequence.
  std::vector<int> states;
  // A QPointer, so the closing test can see the window become null once it is freed.
  QPointer<TfmOnline11> form;
  // pauseMs is static and shared by every TfmOnline11, so its value is saved here and restored in
  // TearDown for the other tests.
  int savedPause = 0;

  void SetUp() override {
    ASSERT_TRUE(port.open(far.path(), "baud=57600 parity=N data=8 stop=1"));
    onlineHooks().deviceState = [this] { return state; };
    onlineHooks().setDeviceState = [this](int s) {
      state = s;
      states.push_back(s);
    };
    savedPause = TfmOnline11::pauseMs;
    // A 20 ms pause keeps waitIdle short while still leaving a window to click into during the
    // pause.
    TfmOnline11::pauseMs = 20;
    form = new TfmOnline11();
    form->port = &port;
  }
  void TearDown() override {
    // If close() already freed the window, the QPointer is null and deleting null does nothing.
    delete form.data();
    TfmOnline11::pauseMs = savedPause;
    // Clears both hooks so the next test, including the one that relies on no hooks, starts from
    // the device module.
    onlineHooks() = {};
  }
  bool waitIdle() {
    // Spins the event loop until the pause ends, giving up after 10 s; the false result lets
    // callers ASSERT on the timeout.
    return QTest::qWaitFor([this] { return !form->pausing(); }, 10000);
  }
};

TEST_F(Online11, LaysOutItsThreeButtons) {
  EXPECT_EQ(form->windowTitle(), "Online Control");
  EXPECT_EQ(form->size(), QSize(150, 139));
  struct Case { QPushButton* button; const char* name; const char* caption; int top; };
  for (const Case c : {Case{form->btOJIP, "btOJIP", "OJIP", 24}, Case{form->btOJIPR, "btOJIPR", "OJIP-R", 64},
                       Case{form->btOJIPB, "btOJIPB", "OJIP-B", 104}}) {
    EXPECT_EQ(c.button->objectName(), c.name);
    EXPECT_EQ(c.button->text(), c.caption);
    EXPECT_EQ(c.button->geometry(), QRect(16, c.top, 121, 25));
  }
}

// The captions fit their buttons at the default font and at 125% of it.
TEST_F(Online11, TextFitAtTheDefaultAndALargerFont) {
  for (double factor : {1.0, 1.25}) {
    vxtest::ScaledFont font(factor);
    QPointer<TfmOnline11> window = new TfmOnline11();
    const auto misfits = vxtest::textMisfits(window);
    EXPECT_TRUE(misfits.empty()) << "font x" << factor << vxtest::joined(misfits);
    EXPECT_GE(window->width(), 150);
    delete window.data();
  }
}

TEST_F(Online11, EachButtonStartsItsProtocolAndPausesTheDevice) {
  Strings expected;
  // The transcript is cumulative across the loop, so expected grows by one NUL-terminated command
  // for each button.
  for (auto [button, command] : {std::pair{form->btOJIP, "RP0"}, {form->btOJIPR, "RP1"}, {form->btOJIPB, "RP2"}}) {
    states.clear();
    button->click();
    expected.push_back(z(command));
    EXPECT_TRUE(form->pausing());
    EXPECT_FALSE(button->isEnabled());
    // a second click during the pause sends nothing
    button->click();
    ASSERT_TRUE(waitIdle());
    // Exactly one 5 then 2 despite the second click, which shows that a click during the pause
    // neither restarts it nor writes state.
    EXPECT_EQ(states, (std::vector<int>{5, 2})) << command;
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(far.waitForTranscript(expected.size()));
    EXPECT_EQ(far.transcript(), expected);
  }
}

TEST_F(Online11, ButtonsActOnlyOnAnIdleEnabledInstrument) {
  struct Case { int state; bool enabled; };
  // States 3, 4 and 6 with the buttons enabled, and state 2 with them disabled, must all leave the
  // form idle.
  for (const Case c : {Case{3, true}, Case{4, true}, Case{6, true}, Case{2, false}}) {
    state = c.state;
    form->EnableControls(c.enabled);
    EXPECT_EQ(form->btOJIP->isEnabled(), c.enabled);
    form->btOJIPClick();
    EXPECT_FALSE(form->pausing()) << c.state;
  }
  // None of those refused clicks wrote any device state.
  EXPECT_TRUE(states.empty());
  // the line carries nothing: the next command is the first the far end sees
  state = 2;
  form->EnableControls(true);
  form->btOJIPBClick();
  ASSERT_TRUE(far.waitForTranscript(1));
  EXPECT_EQ(far.transcript(), (Strings{z("RP2")}));
  ASSERT_TRUE(waitIdle());
}

TEST_F(Online11, ClosingDuringThePauseLeavesTheDeviceIdle) {
  form->btOJIP->click();
  ASSERT_EQ(state, 5);
  form->close();  // frees the window
  // Runs the pending deferred deletions now, so the window that close() scheduled for deletion is
  // gone before the checks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  // The window's teardown set the device back to 2 even though the pause never finished.
  EXPECT_EQ(state, 2);
}

TEST_F(Online11, WithoutHooksTheDeviceModuleShowsThePause) {
  vxtest::TempFolder dir;
  // Gives the TDevice made below a private config folder; the variable is unset again once the
  // device has been destroyed.
  setenv("VERDANIX_CONFIG_HOME", dir.path().c_str(), 1);
  onlineHooks() = {};
  {
    TDevice device;
    std::vector<int> shown;
    device.OnChange = [&shown](TDevice* d) { shown.push_back(d->state()); };
    device.setState(deviceDownloading);
    form->btOJIPClick();  // not idle: nothing happens
    EXPECT_FALSE(form->pausing());
    device.setState(deviceIdle);
    form->btOJIPClick();
    ASSERT_TRUE(waitIdle());
    // The first two entries come from the test's own setState calls; online then idle come from
    // the form's pause going through the device.
    EXPECT_EQ(shown, (std::vector<int>{deviceDownloading, deviceIdle, deviceOnline, deviceIdle}));
  }
  unsetenv("VERDANIX_CONFIG_HOME");
  ASSERT_TRUE(far.waitForTranscript(1));
  EXPECT_EQ(far.transcript(), (Strings{z("RP0")}));
}

TEST_F(Online11, ClosedPortSendsNothing) {
  // With the port closed, the click neither starts a pause nor writes device state.
  port.close();
  form->btOJIPClick();
  EXPECT_FALSE(form->pausing());
  EXPECT_TRUE(states.empty());
}

}  // namespace
