// The rules of the memory reading that only a fault on the line just where the rule stands can
// show, each judged by the bytes the reading returns: the exact bytes, or a visible failure,
// never other bytes. The far end (tests/support/ScriptedLine.h) is scripted request by request,
// and every case checks that the faults it plants fired.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "ScriptedLine.h"
#include "link/kwBlockPlan.h"
#include "link/kwDownload.h"

using namespace vxtest::scripted;
using verdanix::TBlock;
using verdanix::blockPlan;

namespace {
// `bytes` with the block `b` ending in `tail` and summing to 0, so that its reply (the data and
// their checksum) ends with `tail` and a zero byte: with a copy of that ending in front, the
// reply still reads with a right sum, one ending short.
void endBlockWith(std::string& bytes, const TBlock& b, const std::string& tail) {
  bytes.replace(size_t(b.start + b.length) - tail.size(), tail.size(), tail);
  bytes[size_t(b.start)] = 0;
  bytes[size_t(b.start)] = char(static_cast<unsigned char>(-sumOf(bytes.substr(size_t(b.start), size_t(b.length)))));
}
}  // namespace

// A run's last block ends like the answer of the probe after it ("WH"), and a copy of that
// ending comes in front of its reply while the reply's own end is held back on the line (as an
// adapter or an instrument that pauses may do): the reply reads with a right sum, its held-back
// end then passes for the probe's answer, and the probe's real answer comes behind it. The run
// must not be taken at that probe alone: the exchange after it (the next block request, or the
// second probe after the last run) finds the real answer, and everything since the last run
// taken is read again. A run read in step once and then followed by a failure is read again
// too, not taken at a later probe.
TEST(ReadingInStep, ARunIsTakenOnlyOnceTheExchangeAfterItsProbeIsInStep) {
  struct Case {
    const char* what;
    int length;
  } cases[] = {
      {"a run followed by another", 2000},
      {"the last run", 256 + 255 + 254 + 253},
  };
  const std::string answer = text(kId);  // the answer of the probe after the first run
  for (const Case& c : cases) {
    std::string bytes = memoryImage(61, c.length, {}, false);
    const std::vector<TBlock> plan = blockPlan(0, c.length, 0);
    const TBlock b = plan[3];  // the first run's last block
    endBlockWith(bytes, b, answer.substr(0, answer.size() - 1));
    Memory m(bytes);
    ASSERT_EQ(m.genuine(b.start, b.start + b.length).substr(size_t(b.length + 1) - answer.size()), answer);
    if (plan.size() > 4) {
      // the probe's real answer in front of the next block's reply does not make it read right
      const TBlock& next = plan[4];
      ASSERT_NE(sumOf(answer + m.genuine(next.start, next.start + next.length).substr(0, size_t(next.length + 1) - answer.size())), 0);
    }
    std::atomic<bool> shifted{false};
    m.shape = [&](const Request& r, const std::string& reply) {
      if (r.start != b.start || shifted.exchange(true)) return as(reply);
      const size_t cut = reply.size() - answer.size();
      return Pieces{{0, answer + reply.substr(0, cut)}, {40, reply.substr(cut)}};
    };
    std::atomic<bool> probed{false};
    m.probeShape = [&](int, const std::string& command, const std::string& a) {
      if (m.requestCount() == 4 && !probed.exchange(true) && command == "WH") m.faults.note("the next probe is WH");
      return as(a);
    };
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({"reply 3", "the next probe is WH"}), "") << c.what << ": " << describe(r, m);
  }
}

// The late reply of an earlier request (a block of 256 bytes elsewhere in the memory, as long as
// the reading's first block) comes in place of the answer to the reading's first command: the
// reading brings the line in step before it asks for any block, and the reply is never taken for
// the first block.
TEST(ReadingInStep, ALateReplyAsTheReadingStartsIsNeverTakenForTheFirstBlock) {
  Memory m(memoryImage(62, 1200, {}, false));
  ASSERT_EQ(blockPlan(0, 1200, 0)[0].length, 256);
  const std::string late = m.genuine(600, 856);
  std::atomic<bool> first{true};
  m.probeShape = [&](int, const std::string&, const std::string& a) {
    if (!first.exchange(false)) return as(a);
    m.faults.note("the late reply");
    return as(late);
  };
  m.shape = [&](const Request&, const std::string& reply) {
    if (!first.exchange(false)) return as(reply);
    m.faults.note("the late reply");
    return as(late);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
  EXPECT_EQ(m.faults.unfired({"the late reply"}), "") << describe(r, m);
}

// The first probe of a reading ("VE") is answered past its patience, and the instrument holds
// back the end of every answer a little (20 ms before the last 8 bytes of a reply, and before a
// probe's answer). The one-block memory ends like the answer to "VE". The late answer comes
// after the next probe went out; were that probe "VE" again, the late answer would pass for it,
// its own answer would come in front of the block's reply, the reply would read with a right
// sum one answer short, and every answer after it one behind. The probes take turns ("WH"
// after "VE"), so the late answer shows as what it is and the line is brought in step first.
TEST(ReadingInStep, ALateProbeAnswerCannotPassForTheNextProbe) {
  const std::string version = text(kVersion);
  std::string bytes = memoryImage(63, 100, {}, false);
  endBlockWith(bytes, blockPlan(0, 100, 0)[0], version.substr(0, version.size() - 1));
  Memory m(bytes);
  ASSERT_EQ(m.genuine(0, 100).substr(101 - version.size()), version);
  m.shape = [&](const Request&, const std::string& reply) {
    const size_t cut = reply.size() - version.size();
    return Pieces{{0, reply.substr(0, cut)}, {20, reply.substr(cut)}};
  };
  m.probeShape = [](int k, const std::string&, const std::string& a) { return Pieces{{k == 0 ? 2000 : 20, a}}; };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
  EXPECT_EQ(m.faults.unfired({"probe 0", "probe 1", "reply 0"}), "") << describe(r, m);
}

// An instrument that answers busy once, at the probe after the first run, and then as before:
// the reading ends at that answer and names it busy; it does not read on through a measurement
// once the instrument has said it is measuring.
TEST(ReadingInStep, AnInstrumentThatSaysItIsBusyEndsTheReadingAtOnce) {
  Memory m(memoryImage(64, 2000, {}, false));
  m.probeShape = [](int k, const std::string& command, const std::string& a) {
    return k == 1 && command == "WH" ? as(text("Verdanix-Busy")) : as(a);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Failed) << describe(r, m);
  EXPECT_EQ(r.cause.rfind("The instrument was busy measuring at ", 0), 0u) << r.cause;
  EXPECT_EQ(m.faults.unfired({"probe 1"}), "") << describe(r, m);
}

// A line that damages the reply to one request where no sum can see it (two bytes change
// places), the same way each time that request is made. The second reading before the erase,
// and the third one of a block the two differ on, ask other requests (boundaries of their own,
// a block of its own read in two), so the damage shows as a difference and is settled: the
// file holds the instrument's bytes, and the memory is not erased on a reading that differed.
TEST(EraseAfterDownload, ADamageBoundToOneRequestIsNeverVerifiedByTheSameRequest) {
  struct Case {
    const char* what;
    int length;
    int block;  // the block of the first reading whose request is damaged
  } cases[] = {
      {"a block of several", 1500, 2},
      {"a memory of one block", 200, 0},
  };
  for (const Case& c : cases) {
    vxtest::TempFolder folder;
    const std::string output = folder.path() + "/output.bin";
    Memory m(recordImage(65, c.length));
    const TBlock target = blockPlan(0, c.length, 0)[size_t(c.block)];
    m.shape = [&](const Request& r, const std::string& reply) {
      if (r.start != target.start || r.end != target.start + target.length) return as(reply);
      std::string swapped = reply;
      for (size_t i = 40; i + 2 < swapped.size(); ++i)
        if (swapped[i] != swapped[i + 1]) {
          std::swap(swapped[i], swapped[i + 1]);
          break;
        }
      return as(swapped);
    };
    verdanix::TDownloadJob job(*m.device, output);
    verdanix::TVxData* record = job.run(nullptr, true);
    if (record) record->release();
    EXPECT_EQ(vxtest::readFile(output), m.memory) << c.what << ": " << job.report();
    EXPECT_FALSE(m.erased) << c.what;
    EXPECT_EQ(job.report().rfind("The instrument's memory was not erased.\n", 0), 0u) << c.what << ": " << job.report();
    // on a clean line the first reading makes its requests in the plan's order
    EXPECT_EQ(m.faults.unfired({key("reply", c.block)}), "") << c.what;
  }
}

// A download whose image cannot be written to output.bin (its folder is gone): the instrument's
// memory, then the only copy, is not erased.
TEST(EraseAfterDownload, NeverFollowsADownloadThatCouldNotBeSaved) {
  vxtest::TempFolder folder;
  Memory m(recordImage(67, 900));
  verdanix::TDownloadJob job(*m.device, folder.path() + "/gone/output.bin");
  verdanix::TVxData* record = job.run(nullptr, true);
  if (record) record->release();
  EXPECT_FALSE(m.erased);
  EXPECT_EQ(job.report(), "The instrument's memory was not erased.\nThe data could not be saved to output.bin first.");
}

// ------------------------------------------------------------------ the firmware upload

// The boot loader's version is learnt from its first "VE" answer only when nothing comes in
// front of it: here the late answer of an earlier command ("1200") is cut by the probe, its
// first half waiting before "VE" went out and the rest ("00") coming just ahead of the version.
// "00" is no version to confirm statuses by: the boot loader is probed with "WH" alone, and
// every page is written.
TEST(FirmwareProbes, AVersionIsLearntOnlyFromAnAnswerWithNothingInFront) {
  Loader l(3);
  l.wire.write("12");
  ASSERT_TRUE(l.port.waitInput(2000, -1, 2, false));  // waiting when the probe goes out
  l.probeShape = [](int k, const std::string& a) { return k == 0 ? as(std::string("00", 2) + '\0' + a) : as(a); };
  Upload u = upload(l, 3);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"probe 0"}), "") << describe(u, l);
}

// While the version is learnt, a stray byte comes behind every identification, so that it waits
// when each "VE" goes out, and the line changes the version in those answers alike ("0.9.5.1"
// for "0.9.0.1"). Answers with bytes in front are never learnt, however well they agree: the
// boot loader is probed with "WH" alone, and every page is written. A version learnt from them
// would leave every status unconfirmed once the boot loader's own answer comes through.
TEST(FirmwareProbes, AnswersBehindOtherBytesAreNeverLearntHoweverTheyAgree) {
  Loader l(3);
  l.probeShape = [](int k, const std::string& a) {
    if (k >= 10) return as(a);
    if (a == text("0.9.0.1")) return as(text("0.9.5.1"));
    return as(a + "\x07");
  };
  Upload u = upload(l, 3);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"probe 1", "probe 2", "probe 3"}), "") << describe(u, l);
}

// A refused page ("ER") whose status the line mixes with a copy of an earlier "OK": the status
// damaged into two bytes that are no status, before or after the copy, or coming only after the
// probe behind the copy gave up. A page counts only on statuses alone, confirmed by a probe in
// step: the page is unanswered, sent again and written.
TEST(FirmwareStatuses, APageCountsOnlyOnStatusesAloneConfirmedByAProbeInStep) {
  struct Case {
    const char* what;
    Pieces status;  // what the line delivers for the refused page's status
  } cases[] = {
      {"the status damaged, a copy of OK behind it", as(std::string("E\x05") + "OK")},
      {"a copy of OK, the status damaged behind it", as(std::string("OK") + "E\x05")},
      {"a copy of OK, the status after the probe gave up on its answer", {{0, "OK"}, {2000, "ER"}}},
  };
  for (const Case& c : cases) {
    Loader l(3);
    std::atomic<bool> fired{false};
    l.shape = [&](int n, const std::string& s) { return n == 1 && !fired.exchange(true) ? c.status : as(s); };
    l.refused = [](int n) { return n == 1; };
    Upload u = upload(l, 3);
    EXPECT_TRUE(u.ok && u.allPages) << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired({"status 1", "refused 1"}), "") << c.what << ": " << describe(u, l);
  }
}

// A write error ("EW") behind a copy of an earlier "OK" ends the upload: the instrument could
// not write its flash, and the page is not sent again as if it went unanswered.
TEST(FirmwareStatuses, AWriteErrorAmongOtherStatusesEndsTheUpload) {
  Loader l(3);
  std::atomic<bool> fired{false};
  l.shape = [&](int n, const std::string& s) { return n == 1 && !fired.exchange(true) ? as("OKEW") : as(s); };
  Upload u = upload(l, 3);
  EXPECT_FALSE(u.ok) << describe(u, l);
  EXPECT_EQ(u.cause.rfind("The instrument did not take a page of the firmware.", 0), 0u) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"status 1"}), "") << describe(u, l);
}

// A boot loader that refuses to erase its program memory ("ER" to "PE"): the upload ends there,
// no page is written over a program that was not erased, and the box says where the
// instrument is.
TEST(FirmwareStatuses, ARefusedProgramEraseEndsTheUpload) {
  Loader l(3);
  l.eraseAnswer = "ER";
  Upload u = upload(l, 3);
  EXPECT_FALSE(u.ok) << describe(u, l);
  EXPECT_EQ(u.cause, "The instrument refused to erase its program memory. It waits in its boot loader: upload the "
                     "firmware again.") << describe(u, l);
  EXPECT_EQ(l.commands(), 0) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"PE answered ER"}), "") << describe(u, l);
}

// ------------------------------------------------------------------ the block exchange

// Block lengths come round again after 32 requests. A late copy of the reply 32 requests back
// (as long as the next block's) waits on the line before that next block is asked, and the
// block's own reply is lost. What waits before a request is no reply of it: the request is not
// made while it waits, and the copy is never taken for the block.
TEST(BlockExchange, WhatWaitsBeforeARequestIsNeverItsReply) {
  const int length = 8400;
  const std::vector<TBlock> plan = blockPlan(0, length, 0);
  ASSERT_GT(plan.size(), 33u);
  const TBlock was = plan[0], block = plan[32];  // the same length; blocks 28 to 43 make one run
  ASSERT_EQ(block.length, was.length);
  Memory m(memoryImage(66, length, {}, false));
  std::atomic<bool> copied{false}, lost{false};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.start == plan[31].start && !copied.exchange(true)) return as(reply + m.genuine(was.start, was.start + was.length));
    if (r.start == block.start && !lost.exchange(true)) {
      m.faults.note("block 32 unanswered");
      return Pieces{};
    }
    return as(reply);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
  EXPECT_EQ(m.faults.unfired({"reply 31", "block 32 unanswered"}), "") << describe(r, m);
}
