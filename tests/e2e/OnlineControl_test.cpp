// The online windows against the simulated instrument: built from its answers, every user
// action reaches it as the command it stores.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDateEdit>
#include <QSlider>
#include <QTimeEdit>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdint>
#include <memory>

#include "CapturedLog.h"
#include "OnLineForm.h"
#include "link/kwLineReader.h"
#include "link/kwReplies.h"
#include "vxClock.h"
#include "vxsim.h"
#include "wqOnline11.h"

using Strings = std::vector<std::string>;

namespace {

// Commands are stored with their terminating zero byte, so z("DI") appends one NUL to compare
// equal to the recorded "DI".
std::string z(const std::string& s) { return s + std::string(1, '\0'); }

// The fixed time the clock override reports; the sync sends it as DSTM250304050607 (25, 03, 04,
// 05, 06, 07).
const vx::TDateTimeFields kNow{2025, 3, 4, 5, 6, 7};

class OnlineControl : public testing::Test {
protected:
  vxsim::Simulator sim;
  verdanix::TSerial port;
  vx::TFixedClock clock{kNow, kNow};
  vx::TClockOverride clockOverride{clock};
  vxsim::Bytes description;  // the "DI" answer; empty: the simulator's own
  // Read and written only through the online hooks; it starts at 2, and every change is appended
  // to `states` in order.
  int state = 2;
  std::vector<int> states;
  std::unique_ptr<verdanix::TVerdanix> device;

  void start(const std::string& version, bool pace = false) {
    vxsim::Options o;
    o.pace = pace;
    o.version = version;
    o.clockRuns = false;
    o.measureMs = 50;
    o.image = vxsim::demoImage(2);
    o.description = description;
    const std::string path = sim.start(o);
    // A paced line runs at 9600 baud, an unpaced one at 57600, and the port must open before any
    // command can reach the simulator.
    ASSERT_TRUE(port.open(path, pace ? "baud=9600 parity=N data=8 stop=1" : "baud=57600 parity=N data=8 stop=1"));
    // One second of reply time-out, which the trickle test relies on for its bound.
    verdanix::replyTimeout = 1;
    // The hooks capture `this`, so they must be cleared in TearDown before the fixture goes away.
    installOnlineWindows({nullptr, [this] { return state; },
                          [this](int s) {
                            state = s;
                            states.push_back(s);
                          }});
    device = std::make_unique<verdanix::TVerdanix>(&port, "Verdanix-0001", version);
  }
  // The device is reset before the hooks and the window maker are cleared, so no window it still
  // owns calls back into a fixture that is gone.
  void TearDown() override {
    device.reset();
    onlineHooks() = {};
    verdanix::setOnlineWindowMaker(nullptr);
  }
  // The commands from the first "DI" on.
  Strings onlineCommands() {
    Strings all = sim.commands();
    // When no "DI" was ever sent, `first` is the end and the result is empty.
    auto first = std::find(all.begin(), all.end(), z("DI"));
    return Strings(first, all.end());
  }
  bool waitCommands(size_t n) {
    // Polls the simulator's state with a limit of 10000 until at least n online commands are
    // recorded; false when the limit passes first.
    return sim.waitFor([&](const vxsim::Simulator&) { return onlineCommands().size() >= n; }, 10000);
  }
  // Looks only in the value tab; null when no edit there carries the code.
  static TExtraLE* edit(TFormOnLine& f, const std::string& code) {
    for (TExtraLE* e : f.valueTab()->edits)
      if (e->code == code) return e;
    return nullptr;
  }
};

TEST_F(OnlineControl, SettingsClockAndProtocolsReachTheInstrument) {
  start("1.3.1.6");
  verdanix::TOnlineWindow* made = device->createOnlineWindow();
  ASSERT_TRUE(made);
  QPointer<QWidget> widget = dynamic_cast<QWidget*>(made);
  ASSERT_TRUE(widget);
  auto* f = dynamic_cast<TFormOnLine*>(made);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->isVisible());
  ASSERT_TRUE(f->switchTab() && f->valueTab() && f->timeTab() && f->protocolTab());
  const TClockBox c = f->timeTab()->clocks.at(0);
  // The window shows the simulator's own clock, not kNow, because the simulator's clock does not
  // run and nothing has been synced yet.
  EXPECT_EQ(QDateTime(c.date->date(), c.time->time()), QDateTime(QDate(2024, 5, 17), QTime(14, 30, 0)));
  // The controls must be enabled first, or the clicks below would send nothing.
  f->EnableControls(true);

  // Each action below yields one command, in this order: LD0, BR13, GN7 on Return, MO0, the clock
  // sync, then the protocol RPA.
  static_cast<QAbstractButton*>(f->switchTab()->groups.at(0)->button(0))->click();
  edit(*f, "BR")->upDown->upButton()->click();
  TExtraLE* gn = edit(*f, "GN");
  gn->setText("7");
  QTest::keyClick(gn, Qt::Key_Return);
  static_cast<QAbstractButton*>(f->valueTab()->choices.at(0)->button(0))->click();
  c.sync->click();
  f->protocolTab()->buttons.at(0)->click();

  const Strings expected = {z("DI"), z("GP"), z("DSLD0"), z("DSBR13"), z("DSGN7"), z("DSMO0"),
                            z("DSTM250304050607"), z("RPA")};
  ASSERT_TRUE(waitCommands(expected.size()));
  EXPECT_EQ(onlineCommands(), expected);
  const auto settings = sim.settings();
  EXPECT_EQ(settings.at("LD"), "0");
  EXPECT_EQ(settings.at("BR"), "13");
  EXPECT_EQ(settings.at("GN"), "7");
  EXPECT_EQ(settings.at("MO"), "0");
  const std::tm t = sim.clock();
  EXPECT_EQ((std::vector<int>{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec}),
            (std::vector<int>{2025, 3, 4, 5, 6, 7}));
  // Deleting through the QPointer also leaves `widget` null once the window is gone.
  delete widget.data();

  // a new window reads what the instrument now holds
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return !s.busy(); }, 10000));
  auto* again = dynamic_cast<TFormOnLine*>(device->createOnlineWindow());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->switchTab()->groups.at(0)->ItemIndex(), 0);
  EXPECT_EQ(edit(*again, "BR")->text(), "13");
  // The track bar runs inverted against the gain, showing 21 minus the value, so GN 7 sits at 14.
  EXPECT_EQ(edit(*again, "GN")->trackBar->value(), 21 - 7);
  EXPECT_EQ(again->valueTab()->choices.at(0)->ItemIndex(), 0);
  const TClockBox c2 = again->timeTab()->clocks.at(0);
  EXPECT_EQ(QDateTime(c2.date->date(), c2.time->time()), QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7)));
  delete again;
}

TEST_F(OnlineControl, AnswersArrivingAtTheLineRateBuildTheWholeWindow) {
  start("1.3.1.6", true);
  auto* f = dynamic_cast<TFormOnLine*>(device->createOnlineWindow());
  ASSERT_TRUE(f);
  // The same counts as the description read on an unpaced line, so pacing at the line rate loses
  // no answer.
  EXPECT_EQ(f->switchTab()->groups.size(), 1u);
  EXPECT_EQ(f->valueTab()->edits.size(), 2u);
  EXPECT_EQ(f->valueTab()->choices.size(), 1u);
  EXPECT_EQ(f->timeTab()->clocks.size(), 1u);
  EXPECT_EQ(f->protocolTab()->buttons.size(), 2u);
  delete f;
}

TEST_F(OnlineControl, FaultyDescriptionsFromTheInstrument) {
  struct Case {
    const char* what;
    vxsim::Fault fault;
    bool diError;
    size_t buttons;
  };
  vxsim::Fault cut = vxsim::parseFault("DI:cut:after=40");
  vxsim::Fault silent = vxsim::parseFault("DI:silence");
  vxsim::Fault hangUp = vxsim::parseFault("DI:hangup:after=30");
  start("1.3.1.6");
  // Each case has its own fault kind, so faultsApplied reports 1 for each; only the hang-up leaves
  // no protocol buttons.
  for (const Case& k : {Case{"cut", cut, true, 2}, Case{"silent", silent, true, 2}, Case{"hung up", hangUp, true, 0}}) {
    SCOPED_TRACE(k.what);
    sim.injectFault(k.fault);
    vxtest::CapturedLog log;
    auto* f = dynamic_cast<TFormOnLine*>(device->createOnlineWindow());
    ASSERT_TRUE(f);
    EXPECT_EQ(sim.faultsApplied("DI", k.fault.kind), 1);
    EXPECT_EQ(log.text().find("Error in DI\n") != std::string::npos, k.diError);
    // A missing protocol tab counts as zero buttons.
    EXPECT_EQ(f->protocolTab() ? f->protocolTab()->buttons.size() : 0u, k.buttons);
    delete f;
  }
}

// A description whose bytes trickle in (one every 50 ms, the reply time-out at 1 s) fails
// within the answer's one bound, the reply time-out and the line time of the longest answer,
// instead of running on while bytes come (the whole of it would take 75 s); sent at once it is
// read whole.
TEST_F(OnlineControl, ATricklingDescriptionFailsWithinItsBound) {
  constexpr size_t kSwitches = 30;
  for (size_t i = 0; i < kSwitches; ++i) {
    const std::string caption = z("Switch " + std::to_string(i) + " of the description, at length");
    // Two-character codes A0 to C9; for example, i = 23 gives 'C' and '3'.
    const char code[2] = {char('A' + i / 10), char('0' + i % 10)};
    // Three leading bytes 1, 0, 1, then the code, then the caption and both state names, each
    // ending in NUL.
    vxsim::Bytes record = {1, 0, 1, std::uint8_t(code[0]), std::uint8_t(code[1])};
    for (const std::string& text : {caption, z("On"), z("Off")}) record.insert(record.end(), text.begin(), text.end());
    description.insert(description.end(), record.begin(), record.end());
  }
  // A final zero byte ends the description.
  description.push_back(0);
  // More than 1500 bytes at one every 50 ms is the 75 s the trickle would take.
  ASSERT_GT(description.size(), 1500u);
  start("1.3.1.6");
  // The patience in ms times 1000, plus the line time in µs of the longest answer, divided by 1e6,
  // gives seconds.
  const double boundSeconds =
      (verdanix::replyPatienceMs() * 1000.0 + double(verdanix::lineTimeUs(&port, TSerialStream::kMaxAnswer))) / 1e6;
  // The trickle runs first; the fault is applied once, so the second pass reads the description at
  // once.
  for (bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickling" : "at once");
    if (trickle) sim.injectFault(vxsim::parseFault("DI:trickle:ms=50"));
    vxtest::CapturedLog log;
    const auto begun = std::chrono::steady_clock::now();
    auto* f = dynamic_cast<TFormOnLine*>(device->createOnlineWindow());
    // Only the window's creation is timed, which includes reading the whole description.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_TRUE(f);
    const size_t switches = f->switchTab() ? f->switchTab()->groups.size() : 0;
    const std::string text = log.text();
    if (trickle) {
      EXPECT_EQ(sim.faultsApplied("DI", vxsim::Fault::Kind::Trickle), 1);
      EXPECT_NE(text.find("Error in DI\nTSerialStream::readChar -> no answer from the instrument"), std::string::npos)
          << text;
      EXPECT_LT(switches, kSwitches);
      // Generous: the bound is about 12 s on this line; the trickle would run for 75 s.
      EXPECT_LT(seconds, 2 * boundSeconds) << "bound " << boundSeconds << " s";
    } else {
      EXPECT_EQ(text.find("Error in DI"), std::string::npos) << text;
      EXPECT_EQ(switches, kSwitches);
    }
    delete f;
  }
}

TEST_F(OnlineControl, GenerationElevenStartsItsProtocols) {
  // A short pause keeps the test quick; it is set back to 2500 at the end.
  TfmOnline11::pauseMs = 30;
  start(vxsim::versionForProfile("g11"));
  verdanix::TOnlineWindow* made = device->createOnlineWindow();
  auto* f = dynamic_cast<TfmOnline11*>(made);
  ASSERT_TRUE(f);
  ASSERT_TRUE(dynamic_cast<QWidget*>(made));
  f->btOJIPR->click();
  ASSERT_TRUE(sim.waitForCommands(1, 10000));
  // RP1 must be the last command, so nothing follows the start during the pause.
  ASSERT_TRUE(sim.waitFor([](const vxsim::Simulator& s) { return s.commands().back() == z("RP1"); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([f] { return !f->pausing(); }, 10000));
  // The state goes to 5 while the protocol runs and returns to 2 after the pause.
  EXPECT_EQ(states, (std::vector<int>{5, 2}));
  // the instrument measured: it was busy after the start
  const auto transcript = sim.transcript();
  const auto rp = std::find_if(transcript.begin(), transcript.end(),
                               [](const vxsim::TranscriptEntry& e) { return e.command == z("RP1"); });
  ASSERT_NE(rp, transcript.end());
  EXPECT_NE(rp->note.find("measuring"), std::string::npos) << rp->note;
  delete f;
  // Restored only when every assertion above passed, since a failed ASSERT returns before this
  // line.
  TfmOnline11::pauseMs = 2500;
}

}  // namespace
