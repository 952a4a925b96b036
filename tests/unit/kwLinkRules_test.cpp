// The link's rules, each judged by its outcome: the plan's rules over every memory size, a probe
// that noise cannot hold, statuses on a line faster than its speed, the erase after a download
// that two readings disagree on, and what the user is told while the line is troubled.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "CapturedLog.h"
#include "ScriptedLine.h"
#include "link/kwBlockPlan.h"
#include "link/kwDownload.h"
#include "link/kwProbePair.h"

using namespace vxtest::scripted;
using verdanix::TBlock;
using verdanix::blockPlan;

namespace {
// What is wrong with the plan of [0, size) in `phase`; "" when nothing.
std::string planFault(int size, int phase, const std::vector<TBlock>& plan, const std::set<int>& avoid) {
  int at = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const TBlock& b = plan[i];
    if (b.start != at || b.length < 1 || b.length > 256) return "blocks do not tile the memory at " + std::to_string(at);
    at += b.length;
    // No request asks a length that one of the 31 before it asked; a memory of two bytes read
    // a second time leaves no choice (1 and 1).
    for (size_t j = i >= 31 ? i - 31 : 0; j < i; ++j)
      if (plan[j].length == b.length && !(size == 2 && phase == 1))
        return "blocks " + std::to_string(j) + " and " + std::to_string(i) + " both ask " + std::to_string(b.length);
    if (i > 0 && avoid.count(b.start)) return "a boundary of the first reading at " + std::to_string(b.start);
  }
  if (at != size) return "the plan ends at " + std::to_string(at);
  if (phase == 1 && size >= 2 && plan.size() < 2) return "the second reading has no boundary of its own";
  return "";
}
}  // namespace

TEST(BlockPlanRules, HoldForEveryMemorySizeInBothReadings) {
  std::vector<std::string> faults;
  for (int size = 1; size <= 65536 && faults.size() < 10; ++size) {
    const std::vector<TBlock> first = blockPlan(0, size, 0);
    std::set<int> boundaries;
    for (const TBlock& b : first)
      if (b.start > 0) boundaries.insert(b.start);
    std::string f = planFault(size, 0, first, {});
    if (f.empty()) f = planFault(size, 1, blockPlan(0, size, 1), boundaries);
    if (!f.empty()) faults.push_back(std::to_string(size) + " bytes: " + f);
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST(BlockPlanRules, BlocksAreAsLongAsTheRulesAllow) {
  // The lengths go round 256 down to 225; 300 bytes are two blocks, the first a full one.
  std::vector<TBlock> plan = blockPlan(0, 300, 0);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].length, 256);
  plan = blockPlan(0, 65536, 0);
  EXPECT_LE(plan.size(), 65536u / 240 + 2);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(plan[i].length, 256 - int(i));
}

// The last block of a 7,923-byte memory: its reply is lost and a copy of the latest earlier
// reply nearest its length comes in its place. A copy of a reply of the same length would pass
// every check; the plan asks no such length within 32 requests, so the copy never fits.
TEST(BlockPlanRules, ACopyInPlaceOfTheLastReplyNeverFits) {
  for (int size : {7923, 7921, 15619, 65536}) {
    const std::vector<TBlock> plan = blockPlan(0, size, 0);
    const int last = int(plan.size()) - 1;
    int copyOf = last - 1;
    for (int k = last - 1; k >= std::max(0, last - 31); --k)
      if (std::abs(plan[size_t(k)].length - plan[size_t(last)].length) <
          std::abs(plan[size_t(copyOf)].length - plan[size_t(last)].length))
        copyOf = k;
    Memory m(memoryImage(unsigned(size), size, {}, false));
    std::atomic<bool> fired{false};
    m.shape = [&](const Request& r, const std::string& reply) {
      if (r.start == plan[size_t(last)].start && !fired.exchange(true))
        return as(m.genuine(plan[size_t(copyOf)].start, plan[size_t(copyOf)].start + plan[size_t(copyOf)].length));
      return as(reply);
    };
    Result r = readAll(m);
    EXPECT_TRUE(fired) << size;
    EXPECT_EQ(r.outcome, Outcome::Exact) << size << " bytes: " << describe(r, m);
  }
}

// A probe answered by noise that trickles in keeps to its one bound: the patience and the line
// time of the longest answer it reads, not a patience that each byte starts again.
TEST(LineReader, NoiseThatTricklesCannotHoldAProbe) {
  vxtest::Pty pty;
  verdanix::TSerial port;
  ASSERT_TRUE(port.open(pty.path(), kLine));
  std::atomic<bool> stop{false};
  std::thread noise([&] {
    for (int i = 0; i < 12 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pty.write("x");
    }
  });
  verdanix::TProbePair probes;
  probes.start(kId, kVersion);
  const long long t0 = nowMs();
  const verdanix::TProbePair::Probe p = probes.probe(&port, nullptr);
  const long long took = nowMs() - t0;
  stop = true;
  noise.join();
  EXPECT_EQ(p, verdanix::TProbePair::Probe::Silent);
  // 1 s of patience and 0.7 s for 4 KiB at 57600 baud; the noise goes on for 3.6 s.
  EXPECT_LT(took, 3000);
}

// Only statuses may come between a status and the probe behind it; a front holding the letters
// of a status among other bytes is no status.
TEST(Statuses, OnlyWhatCanBeAStatusReply) {
  struct Case {
    std::string bytes;
    bool statuses;
    std::string seen;
  } cases[] = {{"", true, ""},         {"OK", true, "OK"},   {"OKER", true, "OKER"},
               {std::string("O\0K\0", 4), true, "OK"},    {"xOK", false, ""},
               {"1.1OK", false, ""},   {"OKx", false, ""},   {"EWOK", true, "EWOK"}};
  for (const Case& c : cases) {
    std::string seen;
    EXPECT_EQ(verdanix::statusesIn(c.bytes, seen), c.statuses) << ::testing::PrintToString(c.bytes);
    if (c.statuses) {
      EXPECT_EQ(seen, c.seen) << ::testing::PrintToString(c.bytes);
    }
  }
}

// An instrument that answers within 3 ms on a port faster than its nominal speed (a native USB
// port ignores the baud rate), and the same on a paced line: every page is written, and a status
// that comes twice is still not taken for the next page.
TEST(FirmwareStatuses, AreJudgedByWhatArrivesNotBySpeed) {
  for (bool paced : {false, true}) {
    Loader l(3, paced);
    l.answerMs = 3;
    Upload u = upload(l, 3);
    EXPECT_TRUE(u.ok && u.allPages) << (paced ? "paced: " : "fast: ") << describe(u, l);
    EXPECT_EQ(l.pageCommands, 3) << (paced ? "paced" : "fast");
  }
  for (bool paced : {false, true}) {
    Loader l(3, paced);
    l.answerMs = 3;
    std::atomic<int> twice{0};
    l.shape = [&](int n, const std::string& s) {
      if (n != 0) return as(s);
      ++twice;
      return as(s + s);
    };
    l.refused = [](int n) { return n == 1; };
    Upload u = upload(l, 3);
    EXPECT_EQ(twice, 1);
    EXPECT_TRUE(u.ok && u.allPages) << (paced ? "paced: " : "fast: ") << describe(u, l);
  }
}

// Bytes that are no status, holding a status's letters, come behind a page's status: the page
// counts as unanswered and is sent again.
TEST(FirmwareStatuses, BytesThatAreNoStatusMakeThePageUnanswered) {
  Loader l(3);
  std::atomic<bool> fired{false};
  l.shape = [&](int n, const std::string& s) {
    if (n == 1 && !fired.exchange(true)) return as("ER" + std::string("x1OK"));  // refused, then noise
    return as(s);
  };
  l.refused = [](int n) { return n == 1; };
  Upload u = upload(l, 3);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.pageCommands, 4);
}

// After a confirmed commit the upload counts only when the instrument answers as one the search
// takes; a boot loader that still answers (the restart went unheard) is said as it is.
TEST(FirmwareRestart, CountsOnlyAnInstrumentThatIdentifiesItself) {
  {
    Loader l(2);
    l.probeShape = [](int, const std::string& a) { return as(a == text("Verdanix-0001") ? text("Modem-0001") : a); };
    Upload u = upload(l, 2);
    EXPECT_FALSE(u.ok) << describe(u, l);
    EXPECT_NE(u.cause.find("does not identify itself"), std::string::npos) << u.cause;
  }
  {
    Loader l(2);
    l.restarts = false;
    Upload u = upload(l, 2);
    EXPECT_FALSE(u.ok) << describe(u, l);
    EXPECT_NE(u.cause.find("The new firmware was taken"), std::string::npos) << u.cause;
  }
}

namespace {
// Swaps two neighbouring bytes that differ, from `at` on, within the reply (its data only).
std::string swapFrom(std::string reply, size_t at) {
  for (size_t i = at; i + 2 < reply.size(); ++i)
    if (reply[i] != reply[i + 1]) {
      std::swap(reply[i], reply[i + 1]);
      break;
    }
  return reply;
}

}  // namespace

// The erase after a download, with the readings of one block damaged where no sum can see it
// (two bytes change places): reading by reading, the swap at these offsets into the block (-1
// for none).
TEST(EraseAfterDownload, TwoReadingsThatDisagreeAreSettledByAThird) {
  struct Case {
    const char* what;
    std::vector<int> swaps;  // per reading of the block at 700
    bool settled;
  } cases[] = {
      {"the first reading damaged, the others agree", {0, -1, -1}, true},
      {"the second reading damaged", {-1, 0, -1}, true},
      {"no two readings agree", {0, 40, 100}, false},
  };
  for (const Case& c : cases) {
    vxtest::TempFolder folder;
    const std::string output = folder.path() + "/output.bin";
    Memory m(memoryImage(41, 1500, {}, false));
    std::atomic<int> reading{0};
    const TBlock target = blockPlan(0, 1500, 0)[2];  // holds byte 700
    m.shape = [&](const Request& r, const std::string& reply) {
      // Each reading of the target block starts with the request that holds its first byte.
      if (r.start <= target.start && target.start < r.end) {
        const int k = reading++;
        if (k < int(c.swaps.size()) && c.swaps[size_t(k)] >= 0)
          return as(swapFrom(reply, size_t(target.start - r.start + c.swaps[size_t(k)])));
      }
      return as(reply);
    };
    verdanix::TDownloadJob job(*m.device, output);
    verdanix::TVxData* record = job.run(nullptr, true);
    if (record) record->release();
    EXPECT_GE(reading.load(), 3) << c.what;
    EXPECT_FALSE(m.erased) << c.what;
    EXPECT_EQ(job.eraseReport().rfind("The instrument's memory was not erased.\n", 0), 0u) << c.what;
    if (c.settled) {
      EXPECT_EQ(vxtest::readFile(output), m.memory) << c.what;
      EXPECT_TRUE(job.damaged().empty()) << c.what;
    } else {
      ASSERT_EQ(job.damaged().size(), 1u) << c.what;
      EXPECT_EQ(job.damaged()[0].start, target.start);
      const std::string where = "no two readings agree on bytes " + std::to_string(target.start) + " to " +
                                std::to_string(target.start + target.length - 1);
      EXPECT_NE(job.eraseReport().find(where), std::string::npos) << job.eraseReport();
      EXPECT_NE(job.eraseReport().find("The instrument still holds its data."), std::string::npos);
    }
  }
}

// Two equal readings and an unchanged memory: then, and only then, the erase.
TEST(EraseAfterDownload, HappensOnVerifiedDataOnly) {
  vxtest::TempFolder folder;
  Memory m(memoryImage(43, 900, {}, false));
  verdanix::TDownloadJob job(*m.device, folder.path() + "/output.bin");
  verdanix::TVxData* record = job.run(nullptr, true);
  if (record) record->release();
  EXPECT_EQ(job.eraseReport(), "");
  EXPECT_TRUE(m.erased);
  EXPECT_EQ(vxtest::readFile(folder.path() + "/output.bin"), m.memory);
}

// While a block is asked again after no answer the user is told so; the line's troubles end in
// the exact bytes.
TEST(TroubledLine, TheUserIsToldWhileABlockIsAskedAgain) {
  Memory m(memoryImage(47, 1200, {}, false));
  std::atomic<bool> fired{false};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.start == 511 && !fired.exchange(true)) return Pieces{};
    return as(reply);
  };
  std::vector<std::string> notes;
  m.device->setNote([&](const std::string& n) { notes.push_back(n); });
  Result r = readAll(m);
  EXPECT_TRUE(fired);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes.front(), "No answer from the instrument: asking again (try 2 of 10)");
  EXPECT_EQ(notes.back(), "");
}

// An instrument that starts measuring in the middle of a download is named busy.
TEST(TroubledLine, ABusyInstrumentIsNamedBusy) {
  Memory m(memoryImage(53, 2000, {}, false));
  m.probeShape = [](int k, const std::string& command, const std::string& answer) {
    return k >= 1 && command == "WH" ? as(text("Verdanix-Busy")) : as(answer);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Failed) << describe(r, m);
  EXPECT_EQ(r.cause.rfind("The instrument was busy measuring at ", 0), 0u) << r.cause;
}

// A block whose every answer is damaged is asked ten times, never more.
TEST(TroubledLine, ABlockIsAskedTenTimesAtMost) {
  Memory m(memoryImage(59, 1000, {}, false));
  std::atomic<int> asked{0};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.start != 256) return as(reply);
    ++asked;
    std::string bad = reply;
    bad.back() = char(bad.back() + 1);
    return as(bad);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Failed) << describe(r, m);
  EXPECT_EQ(asked.load(), 10) << m.requestList();
}
