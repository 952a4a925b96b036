// The link's rules, each judged by its outcome: the plan's rules over every memory size, a probe
// that noise cannot hold, statuses on a line faster than its speed, the erase after a download
// that two readings disagree on, and what the user is told while the line is troubled.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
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
// What is wrong with `plan` for `ranges` after the requests `before`; "" when nothing. The rules:
// blocks of 1 to 256 bytes that tile each range; no length that one of the 31 requests before
// asked, those of `before` included; no boundary inside a range on a boundary of a request of
// `before`; no request of `before` asked again (for ranges of two bytes or more).
std::string planFault(const std::vector<TBlock>& ranges, const std::vector<TBlock>& before, const std::vector<TBlock>& plan) {
  std::set<int> boundaries;
  std::set<std::pair<int, int>> asked;
  std::vector<int> lengths;
  for (const TBlock& b : before) {
    boundaries.insert(b.start);
    boundaries.insert(b.end());
    asked.insert({b.start, b.length});
    lengths.push_back(b.length);
  }
  size_t k = 0;
  for (const TBlock& r : ranges) {
    for (int at = r.start; at < r.end();) {
      if (k >= plan.size()) return "the plan ends before " + std::to_string(at);
      const TBlock& b = plan[k++];
      if (b.start != at || b.length < 1 || b.length > 256) return "the blocks do not tile the range at " + std::to_string(at);
      at += b.length;
      if (at < r.end() && boundaries.count(at)) return "a boundary of an earlier reading at " + std::to_string(at);
      if (r.length >= 2 && asked.count({b.start, b.length})) return "the request " + std::to_string(b.start) + ":" + std::to_string(b.end()) + " again";
      for (size_t j = lengths.size() >= 31 ? lengths.size() - 31 : 0; j < lengths.size(); ++j)
        if (lengths[j] == b.length)
          return "requests " + std::to_string(j) + " and " + std::to_string(lengths.size()) + " both ask " + std::to_string(b.length);
      lengths.push_back(b.length);
    }
  }
  return k == plan.size() ? "" : "blocks beyond the ranges";
}

// The blocks `pick` of `plan`, neighbours joined: the ranges a third reading reads.
std::vector<TBlock> rangesOf(const std::vector<TBlock>& plan, const std::vector<bool>& pick) {
  std::vector<TBlock> ranges;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!pick[i]) continue;
    if (!ranges.empty() && ranges.back().end() == plan[i].start) ranges.back().length += plan[i].length;
    else ranges.push_back(plan[i]);
  }
  return ranges;
}
}  // namespace

// The first and the second reading of every memory size. The sizes that leave no choice: a
// second reading of one byte (the same request again) or of two (1 and 1).
TEST(BlockPlanRules, HoldForEveryMemorySizeInBothReadings) {
  std::vector<std::string> faults;
  for (int size = 1; size <= 65536 && faults.size() < 10; ++size) {
    const std::vector<TBlock> range{{0, size}};
    const std::vector<TBlock> first = blockPlan(0, size, 0), second = blockPlan(0, size, 1);
    std::string f = planFault(range, {}, first);
    if (f.empty() && size > 2) f = planFault(range, first, second);
    if (!f.empty()) faults.push_back(std::to_string(size) + " bytes: " + f);
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

// A third reading of the blocks of the first that differ from the second: every block alone,
// all of them, and random choices, over the sizes up to about four blocks byte by byte and then
// in steps. Memories of fewer than five bytes leave no choice.
TEST(BlockPlanRules, HoldInAThirdReadingAfterBoth) {
  std::vector<std::string> faults;
  std::mt19937 rng(5);
  for (int size = 5; size <= 20000 && faults.size() < 10; size += size < 1100 ? 1 : 37) {
    const std::vector<TBlock> first = blockPlan(0, size, 0), second = blockPlan(0, size, 1);
    std::vector<TBlock> before = first;
    before.insert(before.end(), second.begin(), second.end());
    std::vector<std::vector<bool>> picks;
    for (size_t i = 0; i < first.size() && i < 40; ++i) {
      picks.emplace_back(first.size(), false);
      picks.back()[i] = true;
    }
    picks.emplace_back(first.size(), true);
    for (int t = 0; t < 5; ++t) {
      picks.emplace_back(first.size(), false);
      for (size_t i = 0; i < first.size(); ++i) picks.back()[i] = rng() % 3 == 0;
    }
    for (const std::vector<bool>& pick : picks) {
      const std::vector<TBlock> ranges = rangesOf(first, pick);
      if (ranges.empty()) continue;
      const std::string f = planFault(ranges, before, blockPlan(ranges, before));
      if (!f.empty()) faults.push_back(std::to_string(size) + " bytes, from " + std::to_string(ranges[0].start) + ": " + f);
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

namespace {
// What is wrong with a later reading's `plan` of a memory of `size` bytes that must cover
// `asked` after the requests `before`; "" when nothing. Beyond the plan's rules: it covers every
// byte asked, its ranges (its blocks, neighbours joined) start and end on no boundary of a
// request before but at the memory's own ends.
std::string laterPlanFault(const std::vector<TBlock>& asked, const std::vector<TBlock>& before, const std::vector<TBlock>& plan, int size) {
  std::set<int> boundaries;
  for (const TBlock& b : before) {
    boundaries.insert(b.start);
    boundaries.insert(b.end());
  }
  std::vector<TBlock> ranges;
  for (const TBlock& b : plan) {
    if (!ranges.empty() && b.start < ranges.back().end()) return "blocks overlap at " + std::to_string(b.start);
    if (!ranges.empty() && ranges.back().end() == b.start) ranges.back().length += b.length;
    else ranges.push_back(b);
  }
  for (const TBlock& r : ranges) {
    if (r.start > 0 && boundaries.count(r.start)) return "a range starts on a boundary of an earlier reading at " + std::to_string(r.start);
    if (r.end() < size && boundaries.count(r.end())) return "a range ends on a boundary of an earlier reading at " + std::to_string(r.end());
    if (r.start < 0 || r.end() > size) return "a range beyond the memory";
  }
  for (const TBlock& a : asked) {
    bool covered = false;
    for (const TBlock& r : ranges) covered = covered || (r.start <= a.start && a.end() <= r.end());
    if (!covered) return "bytes " + std::to_string(a.start) + " to " + std::to_string(a.end() - 1) + " not read";
  }
  return planFault(ranges, before, plan);
}
}  // namespace

// The download's later readings as it plans them: the check from each block of the first reading
// on (where the reading saw its first damaged answer), and the third reading of the blocks that
// differ after both (each alone, two neighbours, every other one, all of them, a random choice),
// over every memory size up to twelve blocks and then in steps. Memories of fewer than five
// bytes leave no choice.
TEST(BlockPlanRules, HoldInTheDownloadsCheckAndThirdReading) {
  std::vector<std::string> faults;
  std::mt19937 rng(7);
  for (int size = 5; size <= 65536 && faults.size() < 10; size += size < 3100 ? 1 : 331) {
    const std::vector<TBlock> first = blockPlan(0, size, 0);
    for (size_t f = 0; f < first.size(); ++f) {
      // Every start in small memories; the first, a middle and the last ones in large memories.
      if (first.size() > 12 && f > 2 && f != first.size() / 2 && f + 3 < first.size()) continue;
      const int from = first[f].start;
      const std::vector<TBlock> second = verdanix::checkPlan(first, from, size);
      std::string fault = laterPlanFault({{from, size - from}}, first, second, size);
      std::vector<TBlock> before = first;
      before.insert(before.end(), second.begin(), second.end());
      const std::vector<TBlock> checked(first.begin() + long(f), first.end());
      std::vector<std::vector<TBlock>> picks{checked, {checked.back()}};
      for (size_t i = 0; i < checked.size() && i < 3; ++i) picks.push_back({checked[i]});
      if (checked.size() >= 2) picks.push_back({checked[0], checked[1]});
      for (size_t start : {size_t(0), size_t(1)}) {
        picks.emplace_back();
        for (size_t i = start; i < checked.size(); i += 2) picks.back().push_back(checked[i]);
      }
      picks.emplace_back();
      for (const TBlock& k : checked)
        if (rng() % 3 == 0) picks.back().push_back(k);
      for (const std::vector<TBlock>& differ : picks) {
        if (!fault.empty() || differ.empty()) continue;
        fault = laterPlanFault(differ, before, verdanix::thirdPlan(differ, before, size), size);
        if (!fault.empty()) fault = "the third reading from " + std::to_string(differ[0].start) + ": " + fault;
      }
      if (!fault.empty()) faults.push_back(std::to_string(size) + " bytes, checked from " + std::to_string(from) + ": " + fault);
    }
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
// time of its answer, not a patience that each byte starts again.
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
  EXPECT_NE(p, verdanix::TProbePair::Probe::InStep);
  // 1 s of patience and the line time of the answer at most; the noise goes on for 3.6 s.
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
    Memory m(recordImage(41, 1500));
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
    EXPECT_EQ(job.report().rfind("The instrument's memory was not erased.\n", 0), 0u) << c.what;
    if (c.settled) {
      EXPECT_EQ(vxtest::readFile(output), m.memory) << c.what;
      EXPECT_TRUE(job.damaged().empty()) << c.what;
    } else {
      ASSERT_EQ(job.damaged().size(), 1u) << c.what;
      EXPECT_EQ(job.damaged()[0].start, target.start);
      const std::string where = "no two readings agree on bytes " + std::to_string(target.start) + " to " +
                                std::to_string(target.start + target.length - 1);
      EXPECT_NE(job.report().find(where), std::string::npos) << job.report();
      EXPECT_NE(job.report().find("The instrument still holds its data."), std::string::npos);
    }
  }
}

// Two equal readings and an unchanged memory: then, and only then, the erase.
TEST(EraseAfterDownload, HappensOnVerifiedDataOnly) {
  vxtest::TempFolder folder;
  Memory m(recordImage(43, 900));
  verdanix::TDownloadJob job(*m.device, folder.path() + "/output.bin");
  verdanix::TVxData* record = job.run(nullptr, true);
  if (record) record->release();
  EXPECT_EQ(job.report(), "");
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

// A request the line changed into one for a long range of the memory ("MR1018:1270" heard as
// "MR1018:41270") is answered in full: 40,000 bytes, about 7 s of the line, longer than a calm
// waits for a line that will not go quiet otherwise. The download waits for the end of that
// answer and then goes on: it costs the answer's line time, and the bytes are exact.
TEST(TroubledLine, ARequestTheLineMadeLongCostsItsLineTimeNotTheDownload) {
  Memory m(memoryImage(61, 2000, {}, false), true, 65536);
  std::atomic<bool> fired{false};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.n != 4 || fired.exchange(true)) return as(reply);
    std::string stream = reply.substr(0, reply.size() - 1) + std::string(40000, '\xFF');
    Pieces pieces;
    for (size_t at = 0; at < stream.size(); at += 64) pieces.push_back({0, stream.substr(at, 64)});
    return pieces;
  };
  Result r = readAll(m);
  EXPECT_TRUE(fired);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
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

// The first damaged answer of a download comes in the middle of a run: the blocks before it are
// read again only where no later reading checks them. From there on the check after damage reads
// them, so the first reading keeps those it exchanged cleanly and asks again only the last of
// them (what damaged the answer after it may be its leftover) and the damaged one. The bytes are
// exact either way.
TEST(TroubledLine, BlocksTheCheckAfterDamageReadAreNotReadAgainBeforeIt) {
  vxtest::TempFolder folder;
  const std::string output = folder.path() + "/output.bin";
  const int length = 3000;
  Memory m(recordImage(71, length));
  const std::vector<TBlock> plan = blockPlan(0, length, 0);
  const TBlock damaged = plan[6];  // in the second run: runs of 4, then 8 blocks
  std::atomic<bool> fired{false};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.start != damaged.start || fired.exchange(true)) return as(reply);
    std::string bad = reply;
    bad.back() = char(bad.back() + 1);
    return as(bad);
  };
  verdanix::TDownloadJob job(*m.device, output);
  verdanix::TVxData* record = job.run(nullptr, false);
  const std::string shown = record ? std::string(reinterpret_cast<const char*>(record->image), size_t(record->length)) : "";
  if (record) record->release();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(shown == m.memory) << m.requestList();
  EXPECT_EQ(vxtest::readFile(output), m.memory);
  EXPECT_EQ(job.checkedBytes(), length) << "the check reads every byte from the run the damage came in";
  // how often each block of the first reading was asked (the check and a third reading ask others)
  std::string readsOfBlocks;
  for (const TBlock& b : plan) {
    int n = 0;
    for (size_t i = 0; i < m.requests.size(); ++i)
      if (m.requests[i].start == b.start && m.requests[i].end == b.end()) ++n;
    readsOfBlocks += std::to_string(n);
  }
  EXPECT_EQ(readsOfBlocks, "111112211111") << m.requestList();
}
