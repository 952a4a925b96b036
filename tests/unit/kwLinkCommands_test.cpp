// The commands of the firmware upload, each judged by what the boot loader holds at the end: a
// status already waiting when a command goes out is never taken for its answer, the boot
// loader's version is learnt only from answers that agree, an erase of the program memory whose
// status could not be told is asked again, and a failure says only what is known of the
// instrument. The far end (tests/support/ScriptedLine.h) is scripted command by command, and
// every case checks that the faults it plants fired.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ScriptedLine.h"

using namespace vxtest::scripted;

namespace {
std::string zeroText(const std::string& s) { return text(s); }
}  // namespace

// A copy of a status comes right behind the answer of the probe that confirmed it, so that it
// waits on the line when the next command goes out, and that next command never reaches the
// boot loader. Were the copy read as the command's status, the probe behind it would confirm
// it, and a page would be missing from a program reported done. Nothing that waits before a
// command is its answer: it is dropped, the line is brought in step by a probe, and the command
// goes out then: a second copy that comes just after the first was dropped shows in front of
// that probe's answer.
struct WaitingStatus {
  const char* what;
  bool paced;
  int probe;    // the probe whose answer the copy follows
  int unheard;  // the page command that never reaches the boot loader
  bool again;   // a second copy comes 5 ms after the first
};
void PrintTo(const WaitingStatus& c, std::ostream* os) { *os << c.what; }

class FirmwareCommands : public ::testing::TestWithParam<WaitingStatus> {};

// Each case waits out the status patience of the page that was never heard, so they run apart.
TEST_P(FirmwareCommands, AStatusWaitingBeforeACommandIsNeverItsAnswer) {
  const WaitingStatus c = GetParam();
  Loader l(4, c.paced);
  // Probes 0 to 2 learn the version (VE, WH, VE), probe 3 confirms the erase, probe 4 page 0,
  // probe 5 page 1.
  l.probeShape = [&](int k, const std::string& a) {
    if (k != c.probe) return as(a);
    return c.again ? Pieces{{0, a + "OK"}, {5, "OK"}} : as(a + "OK");
  };
  l.unheard = [&](int n) { return n == c.unheard; };
  Upload u = upload(l, 4);
  EXPECT_TRUE(u.ok && u.allPages) << c.what << ": " << describe(u, l);
  EXPECT_EQ(l.faults.unfired({key("probe", c.probe), key("unheard", c.unheard)}), "") << c.what << ": " << describe(u, l);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareCommands,
                         ::testing::Values(WaitingStatus{"after page 0's probe, page 1 unheard", false, 4, 1, false},
                                           WaitingStatus{"after page 0's probe, page 1 unheard, paced", true, 4, 1, false},
                                           WaitingStatus{"two copies after page 1's probe, page 2 unheard, paced", true, 5,
                                                         2, true}),
                         [](const ::testing::TestParamInfo<WaitingStatus>& info) {
                           return std::string(info.param.paced ? "Paced" : "Straight") + (info.param.again ? "TwoCopies" : "") +
                                  "Page" + std::to_string(info.param.unheard) + "Unheard";
                         });

// The boot loader's version is learnt from two answers in step that agree, with a "WH" in step
// between them: a late text of digits that answers the first "VE" (another command's, "1200")
// is no version, and statuses are confirmed by the real one. A late text that comes right
// behind the boot loader's own late version reaches the line with the status of "PE": that
// status cannot be told, and "PE" is asked again rather than the upload given up with the
// program erased.
TEST(FirmwareProbes, TheBootLoadersVersionIsLearntFromAnswersThatAgree) {
  struct Case {
    const char* what;
    std::function<Pieces(int k, const std::string& answer)> shape;
    std::vector<std::string> fires;
  } cases[] = {
      {"a stray text of digits in front of the first VE's answer",
       [](int k, const std::string& a) { return k == 0 ? Pieces{{0, zeroText("1200")}, {30, a}} : as(a); }, {"probe 0"}},
      {"a stray text of digits answers the first VE, its answer lost",
       [](int k, const std::string& a) { return k == 0 ? as(zeroText("1200")) : as(a); }, {"probe 0"}},
      {"the first VE answered late, a text of digits right behind it",
       [](int k, const std::string& a) { return k == 0 ? Pieces{{1200, a + zeroText("7921")}} : as(a); }, {"probe 0"}},
  };
  for (const Case& c : cases) {
    Loader l(3);
    l.probeShape = c.shape;
    Upload u = upload(l, 3);
    EXPECT_TRUE(u.ok && u.allPages) << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}

// What a failed upload says of the instrument: only what is known. Before anything was erased
// it says so; once the erase was sent, whether the program memory may be erased; in every case
// after the switch, that the instrument waits in its boot loader for the upload to be made again.
TEST(FirmwareProbes, AFailureSaysOnlyWhatIsKnown) {
  struct Case {
    const char* what;
    std::function<void(Loader&)> setUp;
    std::string cause;
    std::vector<std::string> fires;
  } cases[] = {
      {"PE refused", [](Loader& l) { l.eraseAnswer = "ER"; },
       "The instrument refused to erase its program memory. It waits in its boot loader: upload the firmware again.",
       {"PE answered ER"}},
      {"PE's status never told",
       [](Loader& l) { l.eraseAnswer = "E\x05"; },
       "The instrument did not confirm the erase of its program memory: it may have erased it. It waits in its boot "
       "loader: upload the firmware again.",
       {"PE answered E\x05"}},
      {"a page refused three times",
       [](Loader& l) { l.refused = [](int n) { return n >= 1; }; },
       "The instrument did not take a page of the firmware. Its program memory is erased; it waits in its boot loader: "
       "upload the firmware again.",
       {"refused 1", "refused 3"}},
      {"the commit refused", [](Loader& l) { l.commitAnswer = "ER"; },
       "The instrument did not take the new firmware. It waits in its boot loader: upload the firmware again.",
       {"commit refused"}},
  };
  for (const Case& c : cases) {
    Loader l(3);
    c.setUp(l);
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_EQ(u.cause, c.cause) << c.what;
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}
