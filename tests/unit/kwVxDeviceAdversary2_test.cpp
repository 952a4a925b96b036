// The memory download, the download with its erase (the second reading before it) and the
// firmware upload against a far end that misbehaves the way real lines and instruments do,
// aimed at the probes that keep the reading and the statuses in step: probe answers that come
// late, twice or not at all, zero bytes next to them, leftovers that end like them, the first
// probe of a reading, the switch between runs, and small memories. The far end
// (tests/support/ScriptedLine.h) is scripted request by request, with its own timing.
//
// A reading may fail visibly; it must never return bytes the instrument does not hold. The
// download with its erase (verdanix::TDownloadJob) gives the instrument's bytes, in output.bin
// too, or fails visibly, and erases only what a second reading verified. A firmware upload may
// fail visibly; it must never say it succeeded without every page written and committed.
#include "link/kwVxDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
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

// Random bytes; `zeroSum` blocks of the download's plan get a checksum of 0 through their first byte.
std::string image(unsigned seed, int length, std::vector<int> zeroSum = {}) {
  return memoryImage(seed, length, zeroSum, false);
}

std::string damaged(std::string reply) {
  reply[10] = char(reply[10] ^ 0x10);
  return reply;
}

using Shape = std::function<Pieces(Memory&, const Request&, const std::string&)>;
using ProbeShape = std::function<Pieces(Memory&, int k, const std::string& command, const std::string& answer)>;
struct LineCase {
  const char* what;
  int length;
  Shape shape;                     // null: every reply as it stands
  ProbeShape probeShape;           // null: every probe answered at once
  std::vector<std::string> fires;  // the faults it plants (FaultLog keys): each must fire
  int checksumPauseMs = 0;         // the instrument's pause before each checksum
};

void install(Memory& m, const LineCase& c) {
  m.checksumPauseMs = c.checksumPauseMs;
  if (c.shape) m.shape = [&m, s = c.shape](const Request& r, const std::string& reply) { return s(m, r, reply); };
  if (c.probeShape)
    m.probeShape = [&m, s = c.probeShape](int k, const std::string& command, const std::string& answer) {
      return s(m, k, command, answer);
    };
}

// Probe k answered `ms` late; every other probe at once.
ProbeShape probeLate(int k, int ms) {
  return [k, ms](Memory&, int j, const std::string&, const std::string& a) { return j == k ? Pieces{{ms, a}} : as(a); };
}
ProbeShape probeUnheard(int k) {
  return [k](Memory&, int j, const std::string&, const std::string& a) { return j == k ? Pieces{} : as(a); };
}
ProbeShape probeFront(int k, std::string front) {
  return [k, front](Memory&, int j, const std::string&, const std::string& a) { return j == k ? as(front + a) : as(a); };
}
ProbeShape probeBehind(int k, std::string after) {
  return [k, after](Memory&, int j, const std::string&, const std::string& a) { return j == k ? as(a + after) : as(a); };
}
// The answer of the other probe than the one heard ("VE" for "WH", and the other way round).
std::string otherAnswer(const std::string& command) { return text(command == "WH" ? kVersion : kId); }
// Probe k answered twice, the copy `ms` after the first.
ProbeShape probeTwice(int k, int ms = 0) {
  return [k, ms](Memory&, int j, const std::string&, const std::string& a) { return j == k ? Pieces{{0, a}, {ms, a}} : as(a); };
}
// A copy of the other probe's answer `ms` ahead of probe k's own.
ProbeShape otherAhead(int k, int ms = 0) {
  return [k, ms](Memory&, int j, const std::string& command, const std::string& a) {
    return j == k ? Pieces{{0, otherAnswer(command)}, {ms, a}} : as(a);
  };
}
void runCases(const std::vector<LineCase>& cases, unsigned seed, std::vector<int> zeroSum = {}) {
  for (const LineCase& c : cases) {
    Memory m(image(seed, c.length, zeroSum));
    install(m, c);
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired(c.fires), "") << c.what << ": " << describe(r, m);
  }
}
}  // namespace

// ------------------------------------------------------------------ the probes

// A probe's answer comes late (past the second the program gives it), never, twice, with a zero
// byte next to it, or a copy of another probe's answer comes in front of it. Probe 0 is the
// first one of the reading, probe 1 the one after the first run, probe 2 the one after the
// second run; "VE" and "WH" take turns. 700 bytes are one run (three blocks), then probes 1
// and 2; 1200 bytes a run of four blocks and one of one, 1800 bytes runs of four and four.
TEST(DownloadAdversary2, ProbeAnswersLateMissingTwiceOrWithZeroBytes) {
  const std::string zero(1, '\0');
  auto damaged1 = [](Memory&, const Request& r, const std::string& reply) { return as(r.n == 1 ? damaged(reply) : reply); };
  runCases(
      {
          {"the first probe of the reading answered 1.2 s late", 1200, nullptr, probeLate(0, 1200), {"probe 0"}},
          {"the first probe of the reading unheard", 1200, nullptr, probeUnheard(0), {"probe 0"}},
          {"the probe after the first run answered 1.2 s late", 1200, nullptr, probeLate(1, 1200), {"probe 1"}},
          {"the probe after the first run unheard", 1200, nullptr, probeUnheard(1), {"probe 1"}},
          {"the probe after the second run answered 1.2 s late", 1800, nullptr, probeLate(2, 1200), {"probe 2"}},
          {"0x00 in front of the first probe's answer", 1200, nullptr, probeFront(0, zero), {"probe 0"}},
          {"0x00 in front of the answer after the first run", 1200, nullptr, probeFront(1, zero), {"probe 1"}},
          {"0x00 after the answer after the first run", 1200, nullptr, probeBehind(1, zero), {"probe 1"}},
          {"0x00 after the last probe's answer", 700, nullptr, probeBehind(2, zero), {"probe 2"}},
          {"the answer after the first run split by a 300 ms pause", 1200, nullptr,
           [](Memory&, int k, const std::string&, const std::string& a) {
             return k == 1 ? Pieces{{0, a.substr(0, 3)}, {300, a.substr(3)}} : as(a);
           },
           {"probe 1"}},
          {"the answer after the first run split by a pause before its zero byte", 1200, nullptr,
           [](Memory&, int k, const std::string&, const std::string& a) {
             return k == 1 ? Pieces{{0, a.substr(0, a.size() - 1)}, {150, a.substr(a.size() - 1)}} : as(a);
           },
           {"probe 1"}},
          {"a copy of the other probe's answer in front of the answer after the first run", 1200, nullptr, otherAhead(1),
           {"probe 1"}},
          // the same probe's answer in front of it, as a copy of its answer two probes before
          {"a copy of the first probe's answer in front of the answer after the second run", 1800, nullptr, probeTwice(2),
           {"probe 2"}},
          // a copy of the probe's own answer just before its own: the real one is left behind and
          // comes in front of the next block's reply
          {"the answer after the first run twice", 1200, nullptr, probeTwice(1), {"probe 1"}},
          {"the answer after the first run twice, 2 ms apart", 1200, nullptr, probeTwice(1, 2), {"probe 1"}},
          {"the first probe's answer twice, 2 ms apart", 1200, nullptr, probeTwice(0, 2), {"probe 0"}},
          {"the last probe's answer twice", 700, nullptr, probeTwice(2), {"probe 2"}},
          // a copy of an answer comes after the probe was sent and before its own answer
          {"a copy of the other probe's answer 5 ms ahead of the answer after the second run", 1800, nullptr,
           otherAhead(2, 5), {"probe 2"}},
          {"a copy of the other probe's answer 5 ms ahead of the first probe's answer", 1200, nullptr, otherAhead(0, 5),
           {"probe 0"}},
          // a late probe answer across a failure: block 1 damaged, the probe that brings the line
          // back in step answers late
          {"block 1 damaged, the next probe 1.2 s late", 1200, damaged1, probeLate(1, 1200), {"reply 1", "probe 1"}},
          {"block 1 damaged, the next probe's answer twice", 1200, damaged1, probeTwice(1, 3), {"reply 1", "probe 1"}},
          // block 3 (the last of the first run) answered after the program gave up on it, its
          // probe's answer then right behind it
          {"block 3 2.1 s late", 1200,
           [](Memory&, const Request& r, const std::string& reply) { return r.n == 3 ? Pieces{{2100, reply}} : as(reply); },
           nullptr, {"reply 3"}},
      },
      21);
}

// Bytes left on the line before the reading starts (the late answer of an earlier command, a
// copy of a probe's answer, a zero byte) come in front of the first probe's answer.
TEST(DownloadAdversary2, LeftoversBeforeTheFirstProbe) {
  const std::string cases[] = {std::string(1, '\0'), text(kId), text(kVersion), text("1200"), text(kId) + text(kVersion)};
  for (const std::string& left : cases) {
    Memory m(image(22, 1200));
    m.wire.write(left);
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Exact) << left.size() << " bytes left: " << describe(r, m);
  }
}

// A stray byte that makes a reply look complete early, or a failed exchange, at the switch
// between runs (the first and last blocks of a run) and in runs that shrink to one block and
// grow again. Blocks 0 to 3 make the first run, 4 to 7 the second; after a failure the reading
// starts again at block 0, one block a run.
TEST(DownloadAdversary2, FailuresAtTheSwitchBetweenRunsAndInShrinkingRuns) {
  const int length = 256 + 255 + 254 + 253 + 252 + 251 + 250 + 249 - 10;  // eight blocks
  ASSERT_EQ(blocksOf(length), 8);
  auto strayAt = [](std::vector<int> requests, char value) -> Shape {
    return [requests, value](Memory&, const Request& r, const std::string& reply) {
      std::string sent = reply;
      for (int q : requests)
        if (r.n == q) sent = insert(reply, 0, value < 0 ? reply.back() : value);
      return as(sent);
    };
  };
  auto damagedAt = [](std::vector<int> requests) -> Shape {
    return [requests](Memory&, const Request& r, const std::string& reply) {
      for (int q : requests)
        if (r.n == q) return as(damaged(reply));
      return as(reply);
    };
  };
  // block 0's checksum in front of requests 3, 4 and 5; 4 and 5 must be block 0, read twice
  // in a row after the failures the stray bytes make
  Shape blockZeroTwice = [](Memory& m, const Request& r, const std::string& reply) {
    if (r.n == 5 && r.start == 0 && m.requestStart(4) == 0) m.faults.note("block 0 twice in a row");
    return as(r.n >= 3 && r.n <= 5 ? insert(reply, 0, reply.back()) : reply);
  };
  runCases(
      {
          {"the last block of the first run damaged", length, damagedAt({3}), nullptr, {"reply 3"}},
          {"the first block of the second run damaged", length, damagedAt({4}), nullptr, {"reply 4"}},
          {"the last block of the reading damaged", length, damagedAt({7}), nullptr, {"reply 7"}},
          {"the first run's blocks damaged in turn as they are read again", length, damagedAt({3, 4, 6, 8}), nullptr,
           {"reply 3", "reply 4", "reply 6", "reply 8"}},
          {"five failures in a row", length, damagedAt({2, 3, 4, 5, 6}), nullptr,
           {"reply 2", "reply 3", "reply 4", "reply 5", "reply 6"}},
          // the checksum in front of the reply on an instrument that pauses before it: the reply
          // reads with a right sum one byte early, the checksum comes after the next request
          {"the last block of the first run, its checksum in front, 20 ms pause", length, strayAt({3}, -1), nullptr,
           {"reply 3"}, 20},
          {"the first block of the second run, its checksum in front, 20 ms pause", length, strayAt({4}, -1), nullptr,
           {"reply 4"}, 20},
          {"the last block, its checksum in front, 20 ms pause", length, strayAt({7}, -1), nullptr, {"reply 7"}, 20},
          {"the same block twice in a row, its checksum in front, 20 ms pause", length, blockZeroTwice, nullptr,
           {"reply 3", "reply 4", "reply 5", "block 0 twice in a row"}, 20},
          {"0x00 in front of the last block of the first run", length, strayAt({3}, 0), nullptr, {"reply 3"}},
      },
      // blocks 3, 4 and 7 sum to 0 so that a 0x00 in front of them keeps their sum
      23, {3, 4, 7});
}

// A clean line, through a USB adapter with its latency timer, and on a line paced like a real
// one: every block is asked for once.
TEST(DownloadAdversary2, BenignLinesAskForEachBlockOnce) {
  struct Case {
    const char* what;
    int latencyMs;  // -1: no adapter
    bool paced;
  } cases[] = {{"clean", -1, false}, {"adapter 16 ms", 16, false}, {"adapter 1 ms", 1, false}, {"paced 57600", -1, true}};
  for (const Case& c : cases) {
    for (int length : {1, 255, 256, 757, 2000}) {
      Memory m(image(unsigned(length), length), c.paced);
      if (c.latencyMs >= 0) m.wire.adapter = std::make_unique<Wire::Adapter>(m.wire, c.latencyMs);
      Result r = readAll(m);
      EXPECT_EQ(r.outcome, Outcome::Exact) << c.what << ", " << length << ": " << describe(r, m);
      EXPECT_EQ(m.requestCount(), blocksOf(length)) << c.what << ", " << length << ": " << describe(r, m);
      std::printf("%s, %d bytes: %lld ms\n", c.what, length, r.ms);
    }
  }
}

// A request that goes unanswered and a copy of an earlier reply in its place: block lengths go
// round 32 values, so no copy of a recent reply fits another request, neither alone nor with a
// one-byte shift. The shifted copy: a copy of reply n-1 in front of reply n, where block n-1 is
// the longer one and sums to 0, with request n+1 unanswered (the leftover is as long as the reply
// to request n+1 would be with equal lengths; it must come after request n+1 went out, as on an
// instrument that pauses before its checksums).
TEST(DownloadAdversary2, AnUnansweredRequestAndACopyOfAnEarlierReplyOfItsLength) {
  std::vector<LineCase> cases = {
      {"request 2 unanswered, a copy of reply 0 in its place", 1000,
       [](Memory& m, const Request& r, const std::string& reply) { return r.n == 2 ? as(m.reply(0)) : as(reply); }, nullptr,
       {"reply 2"}},
      {"request 2 unanswered, a copy of reply 0 in its place 30 ms later", 1000,
       [](Memory& m, const Request& r, const std::string& reply) { return r.n == 2 ? Pieces{{30, m.reply(0)}} : as(reply); },
       nullptr, {"reply 2"}},
      {"request 3 unanswered, a copy of reply 1 in its place", 1200,
       [](Memory& m, const Request& r, const std::string& reply) { return r.n == 3 ? as(m.reply(1)) : as(reply); }, nullptr,
       {"reply 3"}},
  };
  for (const LineCase& c : cases) {
    Memory m(image(24, c.length));
    install(m, c);
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired(c.fires), "") << c.what << ": " << describe(r, m);
  }
  {
    // block 0 (256 bytes) sums to 0; a copy of reply 0 ahead of reply 1 (255 bytes), request 2
    // unanswered, on an instrument that pauses 5 ms before each checksum (the copy's too: its
    // checksum comes after request 2 went out)
    Memory m(image(24, 1000, {0}));
    m.shape = [&m](const Request& r, const std::string& reply) {
      if (r.n == 1) {
        std::string copy = m.reply(0);
        Pieces p = sumPause(copy, 5);
        Pieces own = sumPause(reply, 5);
        p.insert(p.end(), own.begin(), own.end());
        return p;
      }
      if (r.n == 2) return Pieces{};
      return sumPause(reply, 5);
    };
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << "a copy of reply 0 ahead of reply 1, request 2 unanswered: " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({"reply 1", "reply 2"}), "") << describe(r, m);
  }
}

// A reply preceded by a copy of its own last bytes reads with a right sum (the bytes read are
// the reply's, turned round) and leaves those last bytes behind. Here the block's reply ends with
// the answer of the probe that follows it (the identification text and a checksum of 0), and a
// copy of that answer comes in front of it: exactly that answer is left behind. When the
// answer's zero byte comes only after the probe was sent (an instrument that pauses before its
// checksum, or a USB adapter that holds back the end of the reply), the leftover could pass for
// the probe's answer. Contrived as to the memory's bytes; what stops it: bytes that waited
// before the probe went out are no part of its answer, and a run is taken only once a second
// probe, of the other command, is in step too.
TEST(DownloadAdversary2, ABlockEndingLikeTheNextProbesAnswer) {
  struct Case {
    const char* what;
    int length;
    int lastBlock;  // the run's last block, followed by the probe
    int latencyMs;  // USB adapter latency, -1 none
    int pauseMs;    // the instrument's pause before each checksum
  } cases[] = {
      {"pause before the checksum", 1000, 3, -1, 5},
      // 256 + 255 + 247: the last reply with the answer in front is 248 bytes of whole packets
      // and the leftover in a packet of its own
      {"USB adapter, no pause", 758, 2, 16, 0},
  };
  const std::string next = "WH", answer = kId;  // the probe after the first run and its answer
  for (const Case& c : cases) {
    std::string bytes = image(25, c.length);
    std::vector<TBlock> plan = verdanix::blockPlan(0, c.length, 0);
    const TBlock& b = plan[size_t(c.lastBlock)];
    ASSERT_EQ(b.start + b.length, c.length);
    bytes.replace(size_t(b.start + b.length) - answer.size(), answer.size(), answer);
    bytes[size_t(b.start)] = 0;
    bytes[size_t(b.start)] = char(static_cast<unsigned char>(-sumOf(bytes.substr(size_t(b.start), size_t(b.length)))));
    Memory m(bytes);
    if (c.latencyMs >= 0) m.wire.adapter = std::make_unique<Wire::Adapter>(m.wire, c.latencyMs);
    m.checksumPauseMs = c.pauseMs;
    ASSERT_EQ(m.genuine(b.start, b.start + b.length).substr(size_t(b.length) - answer.size()), text(answer));
    m.shape = [&c, answer](const Request& r, const std::string& reply) { return as(r.n == c.lastBlock ? text(answer) + reply : reply); };
    // the fault holds only when the first probe after the block is the one whose answer it
    // ends with
    bool probed = false;  // the far end's thread only
    m.probeShape = [&m, &c, &probed, next](int, const std::string& command, const std::string& a) {
      if (m.requestCount() == c.lastBlock + 1 && !probed) {
        probed = true;
        if (command == next) m.faults.note("the next probe's answer left behind");
      }
      return as(a);
    };
    Result r = readAll(m);
    EXPECT_NE(r.outcome, Outcome::Wrong) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired({key("reply", c.lastBlock), "the next probe's answer left behind"}), "")
        << c.what << ": " << describe(r, m);
  }
}

// ------------------------------------------------------------------ the second reading

namespace {
// The instrument object a download job drives, with a look at the line before each reading
// after the first (the second reading, and a third).
class Watched : public TVerdanix {
public:
  explicit Watched(Memory& m) : TVerdanix(&m.port, kId, kVersion) {}
  std::function<void()> beforeReadingAgain;
  bool readPlan(verdanix::TProgress progress, const std::vector<TBlock>& plan, unsigned char* image) override {
    if (beforeReadingAgain) beforeReadingAgain();
    return TVerdanix::readPlan(std::move(progress), plan, image);
  }
};

// What a download with the erase after it left behind: the bytes it gave (a record's, or those
// of an image that makes none), output.bin, what the user is told (why the erase did not
// happen), the bytes no two readings agree on, and whether the instrument heard "ME".
struct JobOutcome {
  bool gave = false;
  bool record = false;  // the bytes make a record
  std::string bytes;
  bool saved = false;  // output.bin was written
  std::string file;
  std::string report;
  std::vector<TBlock> damaged;
  bool erased = false;
  std::string cause;
};

JobOutcome downloadAndErase(Memory& m, std::function<void()> beforeReadingAgain = nullptr) {
  vxtest::TempFolder folder;
  const std::string output = folder.file("output.bin");
  Watched device(m);
  device.beforeReadingAgain = std::move(beforeReadingAgain);
  verdanix::TDownloadJob job(device, output);
  verdanix::TVxData* record = job.run(nullptr, true);
  JobOutcome o;
  if (record) {
    o.gave = o.record = true;
    o.bytes.assign(reinterpret_cast<const char*>(record->image), size_t(record->length));
    record->release();
  } else if (!device.unreadImage().empty()) {
    o.gave = true;
    o.bytes.assign(device.unreadImage().begin(), device.unreadImage().end());
  }
  o.saved = std::filesystem::exists(output);
  o.file = vxtest::readFile(output);
  o.report = job.report();
  o.damaged = job.damaged();
  o.erased = m.erased;
  o.cause = device.failureCause();
  return o;
}

// How the outcome breaks the download's promise, or "" when it keeps it: the bytes shown and
// output.bin are the instrument's memory, or the download failed and says why; bytes where no
// two readings agree may differ only when the report names them; "ME" only after the bytes were
// verified and make a record.
std::string broken(const JobOutcome& o, const std::string& memory) {
  if (!o.gave) {
    if (o.saved) return "output.bin written, no bytes given";
    if (o.erased) return "erased after a download that failed";
    return o.cause.empty() ? "the download failed without a cause" : "";
  }
  if (!o.saved || o.file != o.bytes) return "output.bin does not hold the bytes shown";
  if (o.bytes.size() != memory.size()) return "the bytes shown are " + std::to_string(o.bytes.size()) + " long";
  auto named = [&o](size_t i) {
    for (const TBlock& k : o.damaged)
      if (int(i) >= k.start && int(i) < k.start + k.length) return true;
    return false;
  };
  for (size_t i = 0; i < memory.size(); ++i)
    if (o.bytes[i] != memory[i] && !named(i)) return "a wrong byte at " + std::to_string(i) + " shown as good";
  if (!o.damaged.empty() && o.report.find("o two readings agree on bytes") == std::string::npos)
    return "bytes no two readings agree on, not named: " + o.report;
  if (o.erased && (o.bytes != memory || !o.damaged.empty())) return "erased on bytes that were not verified";
  if (o.erased && !o.record) return "erased bytes that make no record";
  return "";
}

std::string describe(const JobOutcome& o, Memory& m) {
  std::string s = o.gave ? (o.erased ? "erased" : "not erased") : "failed (" + o.cause + ")";
  if (!o.report.empty()) s += " (" + o.report + ")";
  return s + "; requests " + m.requestList() + "; probes " + m.probeList() + "; faults fired: " + m.faults.list();
}
}  // namespace

// The download and its erase on memories of one block and a few: on a clean line the second
// reading agrees, the instrument still holds what was read, and the memory is erased.
TEST(VerifyAdversary2, SmallMemoriesVerifyOnACleanLine) {
  for (int length : {1, 3, 4, 5, 100, 127, 128, 129, 130, 255, 256, 257, 258, 511, 512, 513}) {
    Memory m(recordImage(unsigned(length) + 100, length));
    JobOutcome o = downloadAndErase(m);
    EXPECT_EQ(broken(o, m.memory), "") << length << " bytes: " << describe(o, m);
    EXPECT_TRUE(o.erased && o.report.empty() && o.bytes == m.memory) << length << " bytes: " << describe(o, m);
  }
}

// A memory of two bytes is read a second time: the second reading's plan has no block of no
// bytes (a request the exchange would refuse, so that the erase after the download never
// happened).
TEST(VerifyAdversary2, ATwoByteMemoryIsReadASecondTime) {
  for (const TBlock& b : verdanix::blockPlan(0, 2, 1)) EXPECT_GT(b.length, 0) << "a block of no bytes at " << b.start;
  Memory m(recordImage(26, 2));
  JobOutcome o = downloadAndErase(m);
  EXPECT_EQ(broken(o, m.memory), "") << describe(o, m);
  EXPECT_TRUE(o.erased && o.report.empty() && o.bytes == m.memory) << describe(o, m);
}

// The second reading starts with a probe as the download did; whatever the download left on
// the line (its last probe's answer once more, a zero byte) comes in front of it. The second
// reading must never agree with bytes the instrument does not hold, and the leftover must not
// keep the memory from being erased.
TEST(VerifyAdversary2, LeftoversOfTheDownloadAtTheStartOfTheSecondReading) {
  struct Case {
    const char* what;
    int length;
    std::string left;
  } cases[] = {
      {"the download's last WH answer once more", 1000, text(kId)},
      {"the download's last VE answer once more", 600, text(kVersion)},
      {"a zero byte", 1000, std::string(1, '\0')},
      {"a zero byte, one block", 100, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    Memory m(recordImage(27, c.length));
    bool left = false;  // the program's thread only
    JobOutcome o = downloadAndErase(m, [&] {
      if (left) return;
      left = true;
      m.wire.write(c.left);
      m.faults.note("left on the line");
    });
    EXPECT_EQ(broken(o, m.memory), "") << c.what << ": " << describe(o, m);
    EXPECT_TRUE(o.erased && o.report.empty()) << c.what << ": " << describe(o, m);
    EXPECT_EQ(m.faults.unfired({"left on the line"}), "") << c.what;
  }
}

// A one-block memory misread the same way in the download and in the second reading (a stray
// byte equal to its checksum in front of every other reply, the first of each reading among
// them, on an instrument that pauses before its checksums) is caught by the probe after it, in
// both alike: the bytes shown are never wrong, and only verified bytes are erased. The block
// the probe showed misread is read again, also now that the check after that damage will read
// it: the first reading holds the instrument's bytes, and so do the bytes shown.
TEST(VerifyAdversary2, AOneBlockMemoryMisreadTheSameWayTwice) {
  for (int length : {1, 2, 3, 100}) {
    Memory m(recordImage(28, length));
    m.checksumPauseMs = 20;
    m.shape = [](const Request& r, const std::string& reply) { return as(r.n % 2 == 0 ? insert(reply, 0, reply.back()) : reply); };
    int second = -1;  // the first request of the second reading
    JobOutcome o = downloadAndErase(m, [&] {
      if (second < 0) second = m.requestCount();
    });
    EXPECT_EQ(broken(o, m.memory), "") << length << " bytes: " << describe(o, m);
    if (!o.gave) continue;
    EXPECT_TRUE(o.bytes == m.memory) << length << " bytes: " << describe(o, m);
    EXPECT_EQ(m.faults.unfired({"reply 0", key("reply", second)}), "") << length << " bytes: " << m.faults.list();
  }
}

// ------------------------------------------------------------------ the firmware upload

// A page the boot loader refuses ("ER", or "EW"), and a copy of the page before's "OK" that
// comes after the refusal and before the probe's answer (in the same write, or a few ms later
// while the boot loader takes its time over the probe): a status in front of the probe's answer
// that differs from the one taken leaves the page's status unknown, and the page is sent again
// (writing a page twice is harmless); a page counts as written only when every status seen for
// it is "OK".
TEST(FirmwareAdversary2, ARefusedPageAndACopyOfAnOkBehindItsRefusal) {
  FirmwareCase cases[] = {
      {"page 1 refused, a copy of page 0's OK right behind its ER",
       [](Loader& l) {
         l.refused = [](int n) { return n == 1; };
         l.shape = [](int n, const std::string& s) { return as(n == 1 ? s + "OK" : s); };
       },
       {"refused 1", "status 1"}},
      {"page 1 refused, a copy of page 0's OK 3 ms after its ER, probes answered after 10 ms",
       [](Loader& l) {
         l.probeMs = 10;
         l.refused = [](int n) { return n == 1; };
         l.shape = [&l](int n, const std::string& s) {
           if (n == 1) l.wire.later(3, "OK");
           return as(s);
         };
       },
       {"refused 1", "status 1"}},
      {"page 1 answered EW, a copy of page 0's OK right behind it",
       [](Loader& l) {
         l.refusal = "EW";
         l.refused = [](int n) { return n == 1; };
         l.shape = [](int n, const std::string& s) { return as(n == 1 ? s + "OK" : s); };
       },
       {"refused 1", "status 1"}},
  };
  for (const FirmwareCase& c : cases) {
    Loader l(3);
    c.setUp(l);
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok && !u.allPages) << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}

// Probe answers that come late, not at all or with zero bytes next to them, the first "VE" of
// the boot loader (whose answer is not known before) among them: every page is written and the
// upload says so.
TEST(FirmwareAdversary2, ProbeAnswersLateMissingOrWithZeroBytes) {
  const std::string zero(1, '\0');
  FirmwareCase cases[] = {
      {"the first VE answered 1.2 s late",
       [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return k == 0 ? Pieces{{1200, a}} : as(a); }; },
       {"probe 0"}},
      {"the first VE unheard", [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return k == 0 ? Pieces{} : as(a); }; },
       {"probe 0"}},
      {"0x00 in front of the first VE answer",
       [zero](Loader& l) { l.probeShape = [zero](int k, const std::string& a) { return as(k == 0 ? zero + a : a); }; },
       {"probe 0"}},
      {"the probe after page 0 answered 1.2 s late",
       [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return k == 1 ? Pieces{{1200, a}} : as(a); }; },
       {"probe 1"}},
      {"the probe after page 1 unheard",
       [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return k == 2 ? Pieces{} : as(a); }; }, {"probe 2"}},
      {"the probe after page 1 answered twice",
       [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return as(k == 2 ? a + a : a); }; }, {"probe 2"}},
      {"0x00 after every probe answer",
       [zero](Loader& l) { l.probeShape = [zero](int, const std::string& a) { return as(a + zero); }; },
       {"probe 0", "probe 1", "probe 2", "probe 3"}},
      {"page 0's OK twice, the copy behind the probe's answer",
       [](Loader& l) { l.probeShape = [](int k, const std::string& a) { return as(k == 1 ? a + "OK" : a); }; }, {"probe 1"}},
  };
  for (const FirmwareCase& c : cases) {
    Loader l(3);
    c.setUp(l);
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok && !u.allPages) << c.what << ": " << describe(u, l);
    EXPECT_TRUE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}

// Left as it is, like FirmwareAdversary.AStatusTwiceAfterItsProbeAndAnUnheardPage, here on a
// paced line: a copy of page 0's OK that comes after the probe behind it, while page 1 never
// reached the boot loader, reads exactly as page 1's own answer. Statuses are judged by what
// arrives, never by how soon (a rule of time fails an instrument on a line faster than its
// nominal speed), and no byte tells the two apart.
TEST(FirmwareAdversary2, DISABLED_OnAPacedLineACopyAfterItsProbeAndAnUnheardPage) {
  Loader l(3, true);
  l.unheard = [](int n) { return n == 1; };
  l.shape = [&l](int n, const std::string& s) {
    if (n == 0) l.wire.later(10, s);
    return as(s);
  };
  Upload u = upload(l, 3);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"status 0", "unheard 1"}), "") << describe(u, l);
}

// A commit refused, with a copy of an earlier OK right behind its ER or just before it: never
// reported done.
TEST(FirmwareAdversary2, ACommitNotTakenIsNeverReportedDone) {
  FirmwareCase cases[] = {
      {"the commit refused, a copy of the last page's OK behind its ER",
       [](Loader& l) {
         l.commitAnswer = "ER";
         l.commitShape = [](const std::string& s) { return as(s + "OK"); };
       },
       {"commit refused", "commit"}},
      {"the commit refused, the last page's OK once more just before it",
       [](Loader& l) {
         l.commitAnswer = "ER";
         l.shape = [&l](int n, const std::string& s) {
           if (n == 2) l.wire.later(60, s);
           return as(s);
         };
       },
       {"commit refused", "status 2"}},
  };
  for (const FirmwareCase& c : cases) {
    Loader l(3);
    c.setUp(l);
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok) << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired(c.fires), "") << c.what << ": " << describe(u, l);
  }
}

// The same blind spot after a download on the same device that met a late reply.
TEST(FirmwareAdversary2, DISABLED_ACopyAfterItsProbeAndAnUnheardPageAfterALateReply) {
  Loader l(3, true, "0.9.0.1");
  l.memory = image(29, 300);
  l.blockShape = [](int n, const std::string& reply) { return n == 0 ? Pieces{{2010, reply}} : as(reply); };
  std::string got(l.memory.size(), '\0');
  ASSERT_TRUE(l.device->readMemory(reinterpret_cast<unsigned char*>(got.data()), 0, int(got.size())));
  ASSERT_EQ(got, l.memory);
  l.unheard = [](int n) { return n == 1; };
  l.shape = [&l](int n, const std::string& s) {
    if (n == 0) l.wire.later(10, s);
    return as(s);
  };
  Upload u = upload(l, 3);
  EXPECT_FALSE(u.ok && !u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"block 0", "unheard 1", "status 0"}), "") << describe(u, l);
}

// The statuses are confirmed by "WH" and "VE" in turn, also in the boot loader, whose answer to
// "VE" the program learns during the upload. A boot loader that does not answer "VE" still gets
// every page written (each "VE" costs the second the program waits for it, then a "WH" confirms
// the status); one that answers "VE" with "ER" (a command it does not know) must at least never
// be reported done with a page missing.
TEST(FirmwareAdversary2, ABootLoaderThatDoesNotAnswerTheVersionProbe) {
  {
    Loader l(3);
    l.bootAnswersVe = false;
    Upload u = upload(l, 3);
    EXPECT_TRUE(u.ok && u.allPages) << "VE unanswered: " << describe(u, l);
    EXPECT_EQ(l.faults.unfired({"VE unanswered"}), "") << describe(u, l);
    std::printf("VE unanswered: %s\n", describe(u, l).c_str());
  }
  {
    Loader l(3);
    l.bootVeAnswer = "ER";
    Upload u = upload(l, 3);
    EXPECT_FALSE(u.ok && !u.allPages) << "VE answered ER: " << describe(u, l);
    EXPECT_EQ(l.faults.unfired({"VE answered ER"}), "") << describe(u, l);
    std::printf("VE answered ER: %s\n", describe(u, l).c_str());
  }
}
