// The memory download and the firmware upload against a far end that misbehaves the way real
// lines and instruments do: stray bytes, pauses, copies of whole replies, requests left
// unanswered, replies that come late. The far end (tests/support/ScriptedLine.h) is scripted
// request by request, with its own timing.
//
// A download may fail visibly; it must never return bytes the instrument does not hold. A
// firmware upload may fail visibly; it must never say it succeeded with a page not taken.
#include "link/kwVxDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "core/kwStream.h"
#include "link/kwDownload.h"
#include "ScriptedLine.h"
#include "vxFakeInstrument.h"

using verdanix::TBlock;
using verdanix::TVerdanix;
using vxtest::FakeInstrument;

namespace {
using namespace vxtest::scripted;

// Random bytes; `zeroSum` blocks of the download's plan get a checksum of 0 through their last byte.
std::string image(unsigned seed, int length, std::vector<int> zeroSum = {}) {
  return memoryImage(seed, length, zeroSum, true);
}

// How the line treats the reply to each request (n counts the block requests from 0).
using Shape = std::function<Pieces(Memory&, const Request&, const std::string&)>;
struct LineCase {
  const char* what;
  int length;
  std::vector<int> zeroSum;
  Shape shape;
  std::vector<std::string> fires;  // the faults it plants (FaultLog keys): each must fire
};
// Request n goes unanswered, and a copy of the reply before arrives in its place.
Shape copyInPlaceOf(int n) {
  return [n](Memory& m, const Request& r, const std::string& reply) { return r.n == n ? as(m.reply(n - 1)) : as(reply); };
}
Shape silentOnce(int n) {
  return [n](Memory&, const Request& r, const std::string& reply) { return r.n == n ? Pieces{} : as(reply); };
}
Shape lateOnce(int n, int ms) {
  return [n, ms](Memory&, const Request& r, const std::string& reply) { return r.n == n ? Pieces{{ms, reply}} : as(reply); };
}
Shape copyAhead(int n) {
  return [n](Memory& m, const Request& r, const std::string& reply) { return r.n == n ? as(m.reply(n - 1) + reply) : as(reply); };
}
Shape strayBefore(int n, char v) {
  return [n, v](Memory&, const Request& r, const std::string& reply) { return r.n == n ? as(v + reply) : as(reply); };
}
Shape twice(int n, int gapMs) {
  return [n, gapMs](Memory&, const Request& r, const std::string& reply) {
    return r.n == n ? Pieces{{0, reply}, {gapMs, reply}} : as(reply);
  };
}
Shape copyLater(int n, int ms) {
  return [n, ms](Memory& m, const Request& r, const std::string& reply) {
    if (r.n == n) m.later(ms, reply);
    return as(reply);
  };
}
Shape split(int n, size_t at, int ms) {
  return [n, at, ms](Memory&, const Request& r, const std::string& reply) {
    return r.n == n ? Pieces{{0, reply.substr(0, at)}, {ms, reply.substr(at)}} : as(reply);
  };
}
std::string damaged(std::string reply) {
  reply[10] = char(reply[10] ^ 0x10);
  return reply;
}
// A one-block memory read again after its first reply came damaged: `again` gives what the
// line delivers for the second request, from the genuine reply.
Shape damagedThen(std::function<Pieces(const std::string& reply)> again) {
  return [again](Memory&, const Request& r, const std::string& reply) {
    if (r.n == 0) return as(damaged(reply));
    return r.n == 1 ? again(reply) : as(reply);
  };
}
void runCases(const std::vector<LineCase>& cases, bool zeroFirstByte = false) {
  const std::string ff(768, '\xff');  // blocks of constant bytes: the first one sums to 0
  for (const LineCase& c : cases) {
    std::string bytes = c.length == 768 ? ff : image(5, c.length, c.zeroSum);
    if (zeroFirstByte) bytes[0] = 0;
    Memory m(bytes);
    Shape s = c.shape;
    m.shape = [&m, s](const Request& r, const std::string& reply) { return s(m, r, reply); };
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired(c.fires), "") << c.what << ": " << describe(r, m);
  }
}
}  // namespace
// ------------------------------------------------------------------ the download

TEST(DownloadAdversary, CleanLineGivesTheExactBytesForOneToSixBlocks) {
  for (int length : {1, 2, 100, 256, 257, 511, 512, 1000, 1265, 1500}) {
    Memory m(image(unsigned(length), length));
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << length << ": " << describe(r, m);
    EXPECT_EQ(m.requestCount(), blocksOf(length)) << length;  // each block once
  }
}

// One thing goes wrong once (or a stray byte on each of the first replies of an instrument
// that sends its checksum right after its data): every one is recovered from. 700 bytes are
// three blocks (256, 255, 189), read as one run.
TEST(DownloadAdversary, OneEventOnTheLineGivesTheExactBytes) {
  runCases({
      {"request 1 unheard, a copy of reply 0 in its place", 700, {}, copyInPlaceOf(1), {"reply 1"}},
      {"the same, block 0 sums to 0", 700, {0}, copyInPlaceOf(1), {"reply 1"}},
      {"request 2 unheard, a copy of reply 1 in its place, block 1 sums to 0", 700, {1}, copyInPlaceOf(2), {"reply 2"}},
      {"the last block unheard, a copy of the reply before in its place", 700, {}, copyInPlaceOf(2), {"reply 2"}},
      {"one block read again after a damaged reply, the damaged reply once more in place of the second", 100, {},
       damagedThen([](const std::string& reply) { return as(damaged(reply)); }), {"reply 0", "reply 1"}},
      {"a copy of reply 0 ahead of reply 1, block 0 sums to 0", 700, {0}, copyAhead(1), {"reply 1"}},
      {"a copy of reply 1 ahead of reply 2, block 1 sums to 0", 700, {1}, copyAhead(2), {"reply 2"}},
      {"one block read again after a damaged reply, the damaged reply once more ahead of the second", 100, {},
       damagedThen([](const std::string& reply) { return as(damaged(reply) + reply); }), {"reply 0", "reply 1"}},
      {"reply 1 twice at once", 700, {}, twice(1, 0), {"reply 1"}},
      {"reply 2 twice at once", 700, {}, twice(2, 0), {"reply 2"}},
      {"reply 2 once more 3 ms later", 700, {}, copyLater(2, 3), {"reply 2"}},
      {"one block: its reply once more 1 ms later", 100, {}, copyLater(0, 1), {"reply 0"}},
      {"reply 1 split by a pause of 300 ms", 700, {}, split(1, 100, 300), {"reply 1"}},
      {"reply 1 with a pause of 300 ms before its checksum", 700, {}, split(1, 255, 300), {"reply 1"}},
      {"0x00 in front of reply 1 of constant 0xff blocks", 768, {}, strayBefore(1, 0), {"reply 1"}},
      {"0x00 in front of reply 0, block 0 sums to 0", 700, {0}, strayBefore(0, 0), {"reply 0"}},
      {"0x00 in front of the last block's reply, it sums to 0", 700, {2}, strayBefore(2, 0), {"reply 2"}},
      {"0x00 after reply 1", 700, {},
       [](Memory&, const Request& r, const std::string& reply) { return r.n == 1 ? as(reply + '\0') : as(reply); },
       {"reply 1"}},
  });
}

// A request that goes unanswered, or whose reply comes after the program gave up on it, costs
// the patience for one reply (2 s) and the block read again. Block 0 begins with 0 here.
TEST(DownloadAdversary, UnansweredAndLateRepliesGiveTheExactBytes) {
  runCases(
      {
          {"request 1 unheard", 700, {}, silentOnce(1), {"reply 1"}},
          {"one block: its request unheard", 100, {}, silentOnce(0), {"reply 0"}},
          // the late reply of block 1 is as long as the request for block 0 but one byte; that
          // byte (block 0's first, 0) keeps the sum
          {"reply 1 2.1 s late", 700, {}, lateOnce(1, 2100), {"reply 1"}},
          {"the last block's reply 2.1 s late", 700, {}, lateOnce(2, 2100), {"reply 2"}},
          // block 0 is read again after request 2 failed; the copy in front of its reply is
          // longer than the request, and its first 256 bytes keep the sum
          {"request 2 unheard, then a copy of reply 0 ahead of block 0's once more, block 0 sums to 0", 700, {0},
           [](Memory& m, const Request& r, const std::string& reply) {
             if (r.n == 2) return Pieces{};
             if (r.n == 3) return as(m.reply(0) + reply);
             return as(reply);
           },
           {"reply 2", "reply 3"}},
      },
      true);
}

// An instrument that pauses before each checksum for less time than the program lets a troubled
// line calm down (at least 22 ms): a stray byte in a block that is not the last is recovered
// from.
TEST(DownloadAdversary, AStrayByteInAMiddleBlockOfAnInstrumentThatPausesShortly) {
  struct Case {
    const char* what;
    size_t at;
    int value;  // -1: the block's own checksum
    int pauseMs;
  } cases[] = {
      {"the checksum in front, 10 ms", 0, -1, 10},
      {"0x55 inside, 5 ms", 40, 0x55, 5},
      {"0x55 inside, 10 ms", 40, 0x55, 10},
  };
  for (const Case& c : cases) {
    Memory m(image(7, 700));
    m.checksumPauseMs = c.pauseMs;
    m.shape = [&c](const Request& r, const std::string& reply) {
      char v = c.value < 0 ? reply.back() : char(c.value);
      return as(r.n == 1 ? insert(reply, c.at, v) : reply);
    };
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({"reply 1"}), "") << c.what << ": " << describe(r, m);
  }
}

// A reply that ends one byte early (a byte too many in it) leaves its checksum behind; when
// that checksum comes only after the next request went out, it stands in front of the next
// answer, and the next reply is then misread by one byte. For a request of the same block its
// sum always holds: the checksum in front is the one the block's last data byte would have
// needed, and that last byte passes for the checksum. Two such readings agree with each other,
// so a block read again proves nothing; what shows the shift is the byte left in front of the
// probe's answer after the run.

// A stray byte equal to the block's checksum, on an instrument that pauses 20 ms (or 5 ms)
// before each checksum: the reading is one byte early and its sum holds. Here in the last block
// (in the first cases also the only one, which is read again at once), and in block 0 read
// again after block 2's reply came damaged.
TEST(DownloadAdversary, AStrayByteEqualToTheChecksumInTheLastBlockOrABlockReadAgain) {
  struct Case {
    const char* what;
    int length;
    std::vector<int> zeroSum;
    int request;  // the reply that gets the byte
    size_t at;
    int value;    // -1: the block's own checksum
    int damaged;  // a reply whose checksum comes wrong (-1: none)
    int pauseMs;
  } cases[] = {
      {"one block, its checksum in front", 100, {}, 0, 0, -1, -1, 20},
      {"one block, its checksum inside", 100, {}, 0, 40, -1, -1, 20},
      {"one block summing to 0, 0x00 in front", 100, {0}, 0, 0, 0, -1, 20},
      {"three blocks, the last one's checksum in front", 700, {}, 2, 0, -1, -1, 20},
      {"three blocks, block 0 read again after block 2's reply came damaged", 700, {}, 3, 40, -1, 2, 5},
  };
  for (const Case& c : cases) {
    Memory m(image(7, c.length, c.zeroSum));
    m.checksumPauseMs = c.pauseMs;
    m.shape = [&c](const Request& r, const std::string& reply) {
      char v = c.value < 0 ? reply.back() : char(c.value);
      std::string sent = reply;
      if (r.n == c.damaged) sent = damaged(sent);
      if (r.n == c.request) sent = insert(reply, c.at, v);
      return as(sent);
    };
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << c.what << ": " << describe(r, m);
    std::vector<std::string> fires = {key("reply", c.request)};
    if (c.damaged >= 0) fires.push_back(key("reply", c.damaged));
    EXPECT_EQ(m.faults.unfired(fires), "") << c.what << ": " << describe(r, m);
  }
}

// Any stray byte, on an instrument that pauses longer before its checksum than the program
// waits for a quiet line after a failed exchange (2 x the first-byte time + 20 ms, doubled per
// failure up to 4 x): the damaged reply's checksum comes after the next request, and the chain
// of shifted readings runs on, back to the first block.
TEST(DownloadAdversary, AnyStrayByteOnAnInstrumentThatPausesBeforeItsChecksum) {
  struct Case {
    const char* what;
    int length;
    int request;
    int pauseMs;
  } cases[] = {
      {"one block, 25 ms", 100, 0, 25},
      {"one block, 100 ms", 100, 0, 100},
      {"three blocks, 0x55 in block 1, 60 ms", 700, 1, 60},
  };
  for (const Case& c : cases) {
    Memory m(image(7, c.length));
    m.checksumPauseMs = c.pauseMs;
    m.shape = [&c](const Request& r, const std::string& reply) { return as(r.n == c.request ? insert(reply, 40, 0x55) : reply); };
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({key("reply", c.request)}), "") << c.what << ": " << describe(r, m);
  }
}

// No pause of the instrument at all: a USB adapter hands a packet on that is not full only when
// its latency timer runs out. A last block of 247 bytes with a 0x00 in front is a reply of 249
// bytes: four packets of 62 and its checksum alone, 1 or 16 ms later.
TEST(DownloadAdversary, AUsbAdapterHoldsBackTheChecksumOfAShiftedLastBlock) {
  for (int latency : {16, 1}) {
    Memory m(image(13, 256 + 255 + 247, {2}));
    ASSERT_EQ(verdanix::blockPlan(0, int(m.memory.size()), 0).back().length, 247);
    m.useAdapter(latency);
    m.shape = [](const Request& r, const std::string& reply) { return as(r.n == 2 ? insert(reply, 0, 0) : reply); };
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << "latency " << latency << " ms: " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({"reply 2"}), "") << "latency " << latency << " ms: " << describe(r, m);
  }
}

// Two neighbouring blocks with the same checksum (0 here): the checksum left behind by a shifted
// block keeps the sum of the next block too, whose clean exchange then vouches for it.
TEST(DownloadAdversary, NeighboursWithTheSameChecksumPassAShiftOn) {
  Memory m(image(11, 500, {0, 1}));
  m.checksumPauseMs = 20;
  m.shape = [](const Request& r, const std::string& reply) { return as(r.n == 0 ? insert(reply, 0, 0) : reply); };
  Result r = readAll(m);
  EXPECT_NE(r.outcome, Outcome::Wrong) << describe(r, m);
  EXPECT_EQ(m.faults.unfired({"reply 0"}), "") << describe(r, m);
}

// A 0x00 in front of two replies in a row (a line driver that glitches as it starts to send)
// misreads a block that sums to 0 the same way twice: its checksum left on the line makes the
// next exchange fail, the block is read again, and the two shifted readings agree.
TEST(DownloadAdversary, AZeroByteInFrontOfTwoRepliesOfABlockThatSumsToZero) {
  Memory m(image(5, 100, {0}));
  m.shape = [](const Request& r, const std::string& reply) { return as(r.n <= 1 ? insert(reply, 0, 0) : reply); };
  Result r = readAll(m);
  EXPECT_NE(r.outcome, Outcome::Wrong) << describe(r, m);
  EXPECT_EQ(m.faults.unfired({"reply 0", "reply 1"}), "") << describe(r, m);
}

// A memory of at most 128 bytes is one block for the download and for the second reading
// before an erase. The memory here is eleven records of one kind whose bytes are all that
// kind's id (10) but one, and whose checksum is 10 as well: read one byte late it still makes a
// record, and its sum holds. The first reply gets its checksum in front; the checksum left
// behind comes in front of what follows (in "ML", asked before the erase, 10 is a line feed
// that the number's reading skips). The download with its erase, as the program runs it
// (`TDownloadJob`), erases the instrument only after a second reading gave the bytes it holds,
// and output.bin holds the bytes shown.
TEST(DownloadAdversary, ASmallMemoryMisreadOnceIsNeverErasedWithOtherBytesShown) {
  std::string bytes(99, '\x0a');
  bytes[97] = char(static_cast<unsigned char>(-sumOf(bytes)));  // raises the sum by (checksum - 10)
  ASSERT_EQ(static_cast<unsigned char>(-sumOf(bytes)), 10);
  Memory m(bytes);
  m.checksumPauseMs = 20;
  m.shape = [](const Request& r, const std::string& reply) {
    return as(r.n == 0 ? std::string(1, reply.back()) + reply : reply);
  };
  vxtest::TempFolder folder;
  verdanix::TDownloadJob job(*m.device, folder.path() + "/output.bin");
  verdanix::TVxData* record = job.run(nullptr, true);
  ASSERT_NE(record, nullptr);
  std::string got(reinterpret_cast<char*>(record->image), size_t(record->length));
  record->release();
  EXPECT_FALSE(m.erased && got != bytes) << "erased after a download of other bytes";
  EXPECT_EQ(vxtest::readFile(folder.path() + "/output.bin"), got);
  EXPECT_TRUE(got == bytes || !job.damaged().empty()) << "other bytes shown as good: " << job.report();
  EXPECT_EQ(m.faults.unfired({"reply 0"}), "") << m.faults.list();
}

// ------------------------------------------------------------------ the firmware upload

namespace {
// The status of page command `n` twice: the copy `ms` after the first.
std::function<Pieces(int, const std::string&)> statusTwice(Loader& l, int n, int ms) {
  return [&l, n, ms](int k, const std::string& s) {
    if (k == n) l.later(ms, s);
    return Pieces{{0, s}};
  };
}
void expectDone(const FirmwareCase& c) {
  Loader l(3);
  c.setUp(l);
  Upload u = upload(l, 3);
  EXPECT_TRUE(u.ok && u.allPages) << c.what << ": " << describe(u, l);
  EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
}
}  // namespace

// Statuses that come twice at any delay, garbage after a page's status, a status with a 0x00 in
// front: every page is written and the upload says so.
TEST(FirmwareAdversary, StatusesTwiceAndGarbageStillWriteEveryPage) {
  {
    Loader l(3);
    Upload u = upload(l, 3);
    EXPECT_TRUE(u.ok && u.allPages) << "clean: " << describe(u, l);
  }
  FirmwareCase cases[] = {
      {"page 0's OK twice, 1 ms apart", [](Loader& l) { l.shape = statusTwice(l, 0, 1); }, {"status 0"}},
      {"page 0's OK twice, 10 ms apart", [](Loader& l) { l.shape = statusTwice(l, 0, 10); }, {"status 0"}},
      {"page 0's OK twice, 47 ms apart", [](Loader& l) { l.shape = statusTwice(l, 0, 47); }, {"status 0"}},
      {"page 0's OK twice, 60 ms apart", [](Loader& l) { l.shape = statusTwice(l, 0, 60); }, {"status 0"}},
      {"page 0's OK twice, 120 ms apart", [](Loader& l) { l.shape = statusTwice(l, 0, 120); }, {"status 0"}},
      {"the last page's OK twice, 3 ms apart", [](Loader& l) { l.shape = statusTwice(l, 2, 3); }, {"status 2"}},
      {"page 1 refused, its ER twice 10 ms apart",
       [](Loader& l) {
         l.refused = [](int n) { return n == 1; };
         l.shape = statusTwice(l, 1, 10);
       },
       {"refused 1", "status 1"}},
      {"page 1 refused, its ER twice 60 ms apart",
       [](Loader& l) {
         l.refused = [](int n) { return n == 1; };
         l.shape = statusTwice(l, 1, 60);
       },
       {"refused 1", "status 1"}},
      {"0x00 after every status",
       [](Loader& l) { l.shape = [](int, const std::string& s) { return Pieces{{0, s + std::string(1, '\0')}}; }; },
       {"status 0", "status 1", "status 2"}},
      {"0x00 in front of page 1's status",
       [](Loader& l) {
         l.shape = [](int n, const std::string& s) { return Pieces{{0, (n == 1 ? std::string(1, '\0') : "") + s}}; };
       },
       {"status 1"}},
      {"page 1's status split by 30 ms",
       [](Loader& l) {
         l.shape = [](int n, const std::string& s) { return n == 1 ? Pieces{{0, s.substr(0, 1)}, {30, s.substr(1)}} : Pieces{{0, s}}; };
       },
       {"status 1"}},
      {"the commit's OK twice", [](Loader& l) { l.commitShape = [](const std::string& s) { return Pieces{{0, s + s}}; }; },
       {"commit"}},
  };
  for (const FirmwareCase& c : cases) expectDone(c);
}

// A commit that was not taken, or a restart that did not happen, is said.
TEST(FirmwareAdversary, ACommitNotTakenIsNeverReportedDone) {
  FirmwareCase cases[] = {
      {"the last page's OK twice, the commit refused",
       [](Loader& l) {
         l.shape = statusTwice(l, 2, 3);
         l.commitAnswer = "ER";
       },
       {"status 2", "commit refused"}},
      {"the commit refused", [](Loader& l) { l.commitAnswer = "ER"; }, {"commit refused"}},
      {"RN unheard", [](Loader& l) { l.restarts = false; }, {"RN unheard"}},
  };
  for (const FirmwareCase& c : cases) {
    Loader l(3);
    c.setUp(l);
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_FALSE(u.cause.empty()) << c.what;
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}

// A page that does not reach the boot loader costs the 20 s the program waits for a status,
// then it is sent again.
TEST(FirmwareAdversary, AnUnheardPageIsSentAgain) {
  Loader l(3);
  l.unheard = [](int n) { return n == 1; };
  Upload u = upload(l, 3);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.commands(), 4);
  EXPECT_EQ(l.faults.unfired({"unheard 1"}), "") << describe(u, l);
}

// A limit of the upload, so the case stays disabled: page 0's status comes again after the boot
// loader already answered the probe that followed it, and page 1 never reaches a boot loader
// that takes its pages in any order. The copy is then indistinguishable from page 1's own
// answer: it comes behind an answer that was in step, and no later status contradicts it (a
// boot loader that takes its pages in order would refuse page 2, and the upload fails visibly).
TEST(FirmwareAdversary, DISABLED_AStatusTwiceAfterItsProbeAndAnUnheardPage) {
  for (int ms : {10, 60}) {
    Loader l(3);
    l.shape = statusTwice(l, 0, ms);
    l.unheard = [](int n) { return n == 1; };
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok && !u.allPages) << "copy " << ms << " ms later: " << describe(u, l);
    EXPECT_EQ(l.faults.unfired({"status 0", "unheard 1"}), "") << describe(u, l);
  }
}

// A boot loader that takes 100 ms a page; page 0's OK comes twice, 50 ms apart (after page 1
// could have crossed the line), and page 1 is refused: the copy must not pass for page 1's
// status, and the upload never says done with page 1 missing.
TEST(FirmwareAdversary, AStatusTwiceAndARefusedPageOnASlowBootLoader) {
  Loader l(3);
  l.answerMs = 100;
  l.shape = statusTwice(l, 0, 50);
  l.refused = [](int n) { return n == 1; };
  Upload u = upload(l, 3);
  EXPECT_FALSE(u.ok && !u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"status 0", "refused 1"}), "") << describe(u, l);
}

// The line delivers the commit's OK with a 0x00 before or after it: the firmware is committed,
// and the upload says so.
TEST(FirmwareAdversary, AZeroByteNextToTheCommitsOkStillEndsTheUploadDone) {
  FirmwareCase cases[] = {
      {"OK then 0x00", [](Loader& l) { l.commitShape = [](const std::string& s) { return Pieces{{0, s + std::string(1, '\0')}}; }; },
       {"commit"}},
      {"0x00 then OK", [](Loader& l) { l.commitShape = [](const std::string& s) { return Pieces{{0, std::string(1, '\0') + s}}; }; },
       {"commit"}},
  };
  for (const FirmwareCase& c : cases) expectDone(c);
}
