// The commands of the firmware upload, each judged by what the boot loader holds at the end: a
// status already waiting when a command goes out is never taken for its answer, the boot
// loader's version is learnt only from answers that agree, an erase of the program memory whose
// status could not be told is asked again, and a failure says only what is known of the
// instrument. The far end (tests/support/ScriptedLine.h) is scripted command by command, and
// every case checks that the faults it plants fired.
#include <gtest/gtest.h>

#include <algorithm>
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
// it: a page would be missing from a program reported done, pages would be written over a
// program that was never erased, or a commit never made would be said to be taken. Nothing
// that waits before a command is its answer: it is dropped, the line is brought in step by a
// probe, and the command goes out then. A second copy that the boot loader sends after the
// first was dropped comes in front of that probe's answer, however late: 5 ms (a calm would
// drop it as well), 200 ms (past any calm) or 1.2 s (past the probe's patience).
struct WaitingStatus {
  const char* what;
  bool paced;
  int probe;            // the probe whose answer the copy follows
  int unheard;          // the page command that never reaches the boot loader (-1: none)
  const char* command;  // "PE" or "PC" when the first of it never reaches the boot loader
  int againMs;          // a second copy comes this much after the first (0: none)
  const char* cause;    // what the failure says ("": every page written and committed)
};
void PrintTo(const WaitingStatus& c, std::ostream* os) { *os << c.what; }

class FirmwareCommands : public ::testing::TestWithParam<WaitingStatus> {};

// Each case waits out the status patience of the command that was never heard, so they run
// apart.
TEST_P(FirmwareCommands, AStatusWaitingBeforeACommandIsNeverItsAnswer) {
  const WaitingStatus c = GetParam();
  constexpr int kPages = 4;
  Loader l(kPages, c.paced);
  // Probes 0 to 2 learn the version (VE, WH, VE), probe 3 confirms the erase, probes 4 to 7
  // pages 0 to 3.
  l.probeShape = [&](int k, const std::string& a) {
    if (k != c.probe) return as(a);
    return c.againMs > 0 ? Pieces{{0, a + "OK"}, {c.againMs, "OK"}} : as(a + "OK");
  };
  l.unheard = [&](int n) { return n == c.unheard; };
  l.unheardOnce = c.command;
  Upload u = upload(l, kPages);
  if (*c.cause == '\0') {
    EXPECT_TRUE(u.ok && u.allPages) << c.what << ": " << describe(u, l);
  } else {
    EXPECT_FALSE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_EQ(u.cause, c.cause) << c.what << ": " << describe(u, l);
  }
  const std::string unheard = c.unheard >= 0 ? key("unheard", c.unheard) : std::string(c.command) + " unheard";
  EXPECT_EQ(l.faults.unfired({key("probe", c.probe), unheard}), "") << c.what << ": " << describe(u, l);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareCommands,
    ::testing::Values(
        WaitingStatus{"after page 0's probe, page 1 unheard", false, 4, 1, "", 0, ""},
        WaitingStatus{"after page 0's probe, page 1 unheard, paced", true, 4, 1, "", 0, ""},
        WaitingStatus{"two copies 5 ms apart after page 1's probe, page 2 unheard, paced", true, 5, 2, "", 5, ""},
        WaitingStatus{"two copies 200 ms apart after page 1's probe, page 2 unheard", false, 5, 2, "", 200, ""},
        WaitingStatus{"two copies 1.2 s apart after page 1's probe, page 2 unheard, paced", true, 5, 2, "", 1200, ""},
        WaitingStatus{"after the last probe of the version, the first PE unheard", false, 2, -1, "PE", 0, ""},
        WaitingStatus{"two copies 200 ms apart after the last page's probe, PC unheard, paced", true, 7, -1, "PC", 200,
                      "The instrument did not confirm the new firmware: it may have taken it. It waits in its boot "
                      "loader: upload the firmware again."}),
    [](const ::testing::TestParamInfo<WaitingStatus>& info) {
      const WaitingStatus& c = info.param;
      return std::string(c.paced ? "Paced" : "Straight") + (c.againMs > 0 ? "TwoCopies" + std::to_string(c.againMs) + "ms" : "") +
             (c.unheard >= 0 ? "Page" + std::to_string(c.unheard) : std::string(c.command)) + "Unheard";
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
// What the boot loader holds at the end fits what is said: the old program where nothing was
// erased, and never a program running. A status waits on the line before "PE" or "PC" and the
// probes that would bring the line in step are answered with noise: the command is never sent,
// and the box says so.
TEST(FirmwareProbes, AFailureSaysOnlyWhatIsKnown) {
  constexpr int kPages = 4;
  // Probes 0 to 2 learn the version, probe 3 confirms the erase, probes 4 to 7 the pages.
  auto noiseFrom = [](int copyAfter) {
    return [copyAfter](Loader& l) {
      l.probeShape = [copyAfter](int k, const std::string& a) {
        return k == copyAfter ? as(a + "OK") : k > copyAfter ? as("x\x01") : as(a);
      };
    };
  };
  struct Case {
    const char* what;
    std::function<void(Loader&)> setUp;
    std::string cause;
    bool oldProgram;  // the flash still holds the old program
    std::vector<std::string> fires;
  } cases[] = {
      {"PE refused", [](Loader& l) { l.eraseAnswer = "ER"; },
       "The instrument refused to erase its program memory. It waits in its boot loader: upload the firmware again.",
       true, {"PE answered ER"}},
      {"PE's status never told",
       [](Loader& l) { l.eraseAnswer = "E\x05"; },
       "The instrument did not confirm the erase of its program memory: it may have erased it. It waits in its boot "
       "loader: upload the firmware again.",
       true, {"PE answered E\x05"}},
      {"the line never in step before PE", noiseFrom(2),
       "The instrument's answers got out of step before the erase of its program memory: nothing was erased. It "
       "waits in its boot loader: upload the firmware again.",
       true, {"probe 2", "probe 6"}},
      {"a page refused three times",
       [](Loader& l) { l.refused = [](int n) { return n >= 1; }; },
       "The instrument did not take a page of the firmware. Its program memory is erased; it waits in its boot loader: "
       "upload the firmware again.",
       false, {"refused 1", "refused 3"}},
      {"the commit refused", [](Loader& l) { l.commitAnswer = "ER"; },
       "The instrument did not take the new firmware. It waits in its boot loader: upload the firmware again.", false,
       {"commit refused"}},
      {"the line never in step before PC", noiseFrom(3 + kPages),
       "The instrument's answers got out of step before the commit of the new firmware: it was not committed. Its "
       "program memory is erased; it waits in its boot loader: upload the firmware again.",
       false, {key("probe", 3 + kPages), key("probe", 7 + kPages)}},
  };
  for (const Case& c : cases) {
    Loader l(kPages);
    c.setUp(l);
    Upload u = upload(l, kPages);
    EXPECT_FALSE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_EQ(u.cause, c.cause) << c.what;
    {
      std::lock_guard g(l.mutex);
      const bool old = std::all_of(l.flash.begin(), l.flash.end(), [](const std::string& p) { return p == std::string(256, '\x5A'); });
      EXPECT_EQ(old, c.oldProgram) << c.what;
      EXPECT_FALSE(l.committed || l.running) << c.what;
    }
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}
