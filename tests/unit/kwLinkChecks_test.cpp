// The checks that keep a download's bytes true on a line that damages answers, each judged by
// the bytes the download keeps: blocks whose damage keeps the 8-bit sum are read a second time
// once the reading has seen a damaged answer, the third reading keeps the plan's rules, a
// probe is judged once its answer can no longer come, and the user is told how often a block is
// asked. The far end (tests/support/ScriptedLine.h) is scripted request by request, and every
// case checks that the faults it plants fired.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "ScriptedLine.h"
#include "link/kwBlockPlan.h"
#include "link/kwDownload.h"
#include "link/kwInstrumentLine.h"
#include "link/kwProbePair.h"
#include "link/kwReplies.h"

using namespace vxtest::scripted;
using verdanix::TBlock;
using verdanix::blockPlan;

namespace {
// The reply with its data bytes at `at` and `at + 1` changed by +d and -d: the sum holds.
std::string keepSum(std::string reply, size_t at, int d) {
  at = std::min(at, reply.size() - 3);
  reply[at] = char(static_cast<unsigned char>(reply[at]) + d);
  reply[at + 1] = char(static_cast<unsigned char>(reply[at + 1]) - d);
  return reply;
}

std::string badSum(std::string reply) {
  reply.back() = char(reply.back() + 1);
  return reply;
}

// What a download kept: output.bin (the record, or the image kept when it makes none, is made of
// the same bytes).
struct Downloaded {
  std::string file;  // output.bin
  std::string report;
  std::vector<TBlock> damaged;
  long long checked;
};

Downloaded download(Memory& m, bool erase) {
  vxtest::TempFolder folder;
  const std::string output = folder.path() + "/output.bin";
  verdanix::TDownloadJob job(*m.device, output);
  verdanix::TVxData* record = job.run(nullptr, erase);
  const std::string file = vxtest::readFile(output);
  if (record) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->image), size_t(record->length)), file);
    record->release();
  } else {
    const std::vector<unsigned char>& unread = m.device->unreadImage();
    EXPECT_EQ(std::string(unread.begin(), unread.end()), file) << "the image kept for the user is output.bin's";
  }
  return Downloaded{file, job.report(), job.damaged(), job.checkedBytes()};
}

// The bytes of `got` that differ from `memory` and lie in none of the ranges `told`.
std::string wrongUntold(const std::string& got, const std::string& memory, const std::vector<TBlock>& told) {
  if (got.size() != memory.size()) return "a record of " + std::to_string(got.size()) + " bytes";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == memory[i]) continue;
    bool said = false;
    for (const TBlock& k : told) said = said || (int(i) >= k.start && int(i) < k.end());
    if (!said) return "byte " + std::to_string(i);
  }
  return "";
}
}  // namespace

// Two damaged sums early in a download, and then damage that keeps the sum: two data bytes of a
// reply changed by +d and -d. After the first damaged answer no block is taken on its sum alone:
// the blocks from the run in which the damage came on are read a second time with other
// boundaries, those that differ a third time, and each keeps what two readings agree on. Where
// the damage hits every reading, the user is told which bytes; no wrong byte is ever shown as
// good. A clean line costs nothing more.
TEST(DamagedLine, ABlockWhoseDamageKeepsTheSumIsNeverTakenOnItsSum) {
  struct Case {
    const char* what;
    bool everyReading;  // the damage that keeps the sum hits the checking readings too
    bool erase;
  } cases[] = {
      {"the first reading damaged", false, false},
      {"the first reading damaged, with the erase asked for", false, true},
      {"every reading damaged", true, false},
  };
  const int length = 4000;
  const std::vector<TBlock> plan = blockPlan(0, length, 0);
  for (const Case& c : cases) {
    Memory m(recordImage(71, length));
    std::atomic<bool> firstReading{true};
    m.shape = [&](const Request& r, const std::string& reply) {
      // The checking reading starts again at the memory's start, with another first length.
      if (r.n > 0 && r.start == 0 && r.end != plan[0].length) firstReading = false;
      if (r.n == 1 || r.n == 2) return as(badSum(reply));
      if (r.n >= 6 && r.n % 3 == 0 && (firstReading || c.everyReading)) {
        m.faults.note(firstReading ? "the sum kept in the first reading" : "the sum kept in a check");
        return as(keepSum(reply, size_t(r.n * 7 % (r.end - r.start)), 1 + r.n % 5));
      }
      return as(reply);
    };
    const Downloaded d = download(m, c.erase);
    EXPECT_EQ(wrongUntold(d.file, m.memory, d.damaged), "") << c.what << "; " << d.report;
    std::vector<std::string> fired{"reply 1", "reply 2", "the sum kept in the first reading"};
    if (c.everyReading) fired.push_back("the sum kept in a check");
    EXPECT_EQ(m.faults.unfired(fired), "") << c.what;
    if (!c.everyReading) {
      EXPECT_EQ(d.file, m.memory) << c.what;
      EXPECT_TRUE(d.damaged.empty()) << c.what;
    } else if (!d.damaged.empty()) {
      EXPECT_EQ(d.report.rfind("No two readings agree on bytes ", 0), 0u) << d.report;
    }
    EXPECT_FALSE(m.erased) << c.what;  // the readings differed
  }
  // The same memory on a clean line: one reading, nothing read again.
  Memory clean(recordImage(71, length));
  const Downloaded d = download(clean, false);
  EXPECT_EQ(d.file, clean.memory);
  EXPECT_EQ(d.checked, 0);
  EXPECT_EQ(clean.requestCount(), int(plan.size()));
}

// Damage that keeps the sum in the first reading after a damaged sum, and a check of the bytes
// read since that fails (its requests unanswered, or answered with wrong sums every time): the
// bytes are kept in output.bin and shown, and the user is told which of them were read on a line
// that damages answers without a check, every wrong byte among them; nothing is erased.
TEST(DamagedLine, ACheckThatFailsNamesTheBytesItCouldNotCheck) {
  struct Case {
    const char* what;
    bool silent;  // the check's requests go unanswered, else their sums are wrong
    bool erase;
  } cases[] = {
      {"the check unanswered", true, false},
      {"the check unanswered, with the erase asked for", true, true},
      {"the check's sums wrong", false, false},
      {"the check's sums wrong, with the erase asked for", false, true},
  };
  const int length = 4000;
  const std::vector<TBlock> plan = blockPlan(0, length, 0);
  std::set<std::pair<int, int>> firstRequests;
  for (const TBlock& k : plan) firstRequests.insert({k.start, k.end()});
  for (const Case& c : cases) {
    Memory m(recordImage(79, length));
    m.shape = [&](const Request& r, const std::string& reply) {
      if (!firstRequests.count({r.start, r.end})) {
        m.faults.note("the check failed");
        return as(c.silent ? std::string() : badSum(reply));
      }
      if (r.n == 5) return as(badSum(reply));
      if (r.n >= 8 && r.n % 3 == 0) return as(keepSum(reply, 20, 2));
      return as(reply);
    };
    const Downloaded d = download(m, c.erase);
    EXPECT_EQ(m.faults.unfired({"reply 5", "reply 9", "the check failed"}), "") << c.what;
    // The bytes the user is told were not checked: from the run in which the damage came to the end.
    int from = -1, to = -1;
    const size_t at = d.report.find("Bytes ");
    if (at != std::string::npos) std::sscanf(d.report.c_str() + at, "Bytes %d to %d were read on a line", &from, &to);
    EXPECT_TRUE(from >= 0 && from <= plan[5].start && to == length - 1) << c.what << "; " << d.report;
    const std::vector<TBlock> unchecked{{from, to + 1 - from}};
    EXPECT_NE(d.file, m.memory) << c.what << ": the damage that keeps the sum was not kept";
    EXPECT_EQ(wrongUntold(d.file, m.memory, from >= 0 ? unchecked : std::vector<TBlock>{}), "") << c.what << "; " << d.report;
    EXPECT_NE(d.report.find(" were read on a line that damaged answers, and a second reading to check them failed: "),
              std::string::npos) << c.what << "; " << d.report;
    EXPECT_NE(d.report.find("The measurements stored there may be damaged; the instrument still holds its data."),
              std::string::npos) << c.what << "; " << d.report;
    if (c.erase) {
      EXPECT_EQ(d.report.rfind("The instrument's memory was not erased.\n", 0), 0u) << c.what << "; " << d.report;
    }
    EXPECT_FALSE(m.erased) << c.what;
  }
}

// Where the first two readings differ on two neighbouring blocks (here of 254 and 253 bytes), the
// third reading of both is one plan after the requests of both readings: its requests ask no
// length that one of the 31 before them asked and share no boundary with the readings before.
// A copy of the earlier reply of the third reading nearest in length in place of its last reply
// then fits no request, and the bytes are exact.
TEST(ThirdReading, AReplyCopiedInPlaceOfALaterOneNeverFits) {
  const int length = 1500;
  const std::vector<TBlock> first = blockPlan(0, length, 0);
  const std::vector<TBlock> second = blockPlan(0, length, 1);
  ASSERT_EQ(first[2].length, 254);
  ASSERT_EQ(first[3].length, 253);
  Memory m(recordImage(73, length));
  const int third = int(first.size() + second.size());  // the third reading's first request
  std::mutex mutex;
  std::vector<Request> asked;  // the third reading's requests so far
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.n == 2 || r.n == 3) return as(keepSum(reply, 10, 3));  // the first reading damaged
    if (r.n < third) return as(reply);
    std::lock_guard g(mutex);
    asked.push_back(r);
    if (r.end < first[3].end() || asked.size() < 2) return as(reply);
    const Request* nearest = &asked[0];
    for (size_t i = 0; i + 1 < asked.size(); ++i)
      if (std::abs((asked[i].end - asked[i].start) - (r.end - r.start)) <
          std::abs((nearest->end - nearest->start) - (r.end - r.start)))
        nearest = &asked[i];
    m.faults.note("a copy in place of the third reading's last reply");
    return as(m.reply(nearest->n));
  };
  const Downloaded d = download(m, true);
  EXPECT_EQ(d.file, m.memory);
  EXPECT_TRUE(d.damaged.empty());
  EXPECT_FALSE(m.erased);
  EXPECT_EQ(m.faults.unfired({"reply 2", "reply 3", "a copy in place of the third reading's last reply"}), "")
      << m.requestList();
}

// A probe is judged as soon as what came can no longer become its answer: a damaged answer costs
// its line time, not the probe's whole patience (here 20 s), and an answer behind statuses is
// whole where statuses may stand in front of it. While the boot loader's version is learnt, the
// answer to "VE" is a text of digits and dots: another text (the identification, a status, a
// version with a letter changed, no text at all) is no answer in step, judged at its first byte
// that cannot be one.
TEST(Probes, AreJudgedOnceTheirAnswerCanNoLongerCome) {
  using Probe = verdanix::TProbePair::Probe;
  const std::string id = text(kId);
  std::string noZero = id;
  noZero.back() = 'x';
  struct Case {
    const char* what;
    std::string line;  // what answers the probe ("WH", or "VE" while the version is learnt)
    bool statuses;     // statuses may come in front
    Probe probe;
    std::string front;
    bool learning = false;  // the probe is the first "VE" of a version not known yet
  } cases[] = {
      {"the answer", id, false, Probe::InStep, ""},
      {"its zero byte changed", noZero, false, Probe::Damaged, noZero},
      {"its first byte changed", "W" + id.substr(1), false, Probe::Damaged, "W"},
      {"a zero byte in front", std::string(1, '\0') + id, false, Probe::Damaged, std::string(1, '\0')},
      {"statuses in front", "OKOK" + id, true, Probe::Behind, "OKOK"},
      {"statuses in front where none may be", "OK" + id, false, Probe::Damaged, "O"},
      {"busy", text("Verdanix-Busy"), false, Probe::Busy, ""},
      {"a version being learnt", text("0.9.0.1"), false, Probe::InStep, "", true},
      {"a version being learnt, a letter in it", text("0.9.x.1"), false, Probe::Damaged, "0.9.x", true},
      {"the identification in place of a version", text("Verdanix-Boot"), false, Probe::Damaged, "V", true},
      {"a status in place of a version", "ER", false, Probe::Damaged, "E", true},
      {"a zero byte alone in place of a version", std::string(1, '\0'), false, Probe::Damaged, std::string(1, '\0'), true},
  };
  const int timeout = verdanix::replyTimeout;
  verdanix::setReplyTimeout(20);
  for (const Case& c : cases) {
    const char* asked = c.learning ? "VE" : "WH";
    FakeInstrument far([&](const std::string& command) { return command == asked ? c.line : std::string(); });
    verdanix::TSerial port;
    ASSERT_TRUE(port.open(far.path(), kLine));
    verdanix::TProbePair probes;
    probes.start(kId, c.learning ? "" : kVersion);
    if (!c.learning) probes.identificationOnly();
    std::string front;
    const long long t0 = nowMs();
    EXPECT_EQ(probes.probe(&port, &front, c.statuses), c.probe) << c.what;
    EXPECT_LT(nowMs() - t0, 10000) << c.what;  // not the 20 s of patience
    EXPECT_EQ(front, c.front) << c.what;
  }
  verdanix::setReplyTimeout(timeout);
}

// A block that stays unanswered is asked ten times, and ten failures in a row end the reading:
// while it is asked again the status bar counts the tries up to that limit and never past it,
// never back, and the reading fails after the try it shows as the last. An instrument that goes
// silent altogether (its probes unanswered as well) is counted the same way.
TEST(TroubledLine, TheTriesShownNeverPassTheLimit) {
  struct Case {
    const char* what;
    bool probesSilent;  // the probes after the first unanswered request go unanswered too
  } cases[] = {{"block 256 unanswered", false}, {"the instrument silent from block 256 on", true}};
  for (const Case& c : cases) {
    Memory m(memoryImage(79, 1000, {}, false));
    std::atomic<bool> silent{false};
    m.shape = [&](const Request& r, const std::string& reply) {
      if (r.start != 256 && !(silent && c.probesSilent)) return as(reply);
      silent = true;
      m.faults.note("block 256 unanswered");
      return Pieces{};
    };
    m.probeShape = [&](int, const std::string&, const std::string& a) {
      if (!(silent && c.probesSilent)) return as(a);
      m.faults.note("probe unanswered");
      return Pieces{};
    };
    std::vector<std::string> notes;
    m.device->setNote([&](const std::string& n) { notes.push_back(n); });
    Result r = readAll(m);
    EXPECT_EQ(r.outcome, Outcome::Failed) << c.what << ": " << describe(r, m);
    EXPECT_EQ(m.faults.unfired(c.probesSilent ? std::vector<std::string>{"block 256 unanswered", "probe unanswered"}
                                              : std::vector<std::string>{"block 256 unanswered"}),
              "")
        << c.what;
    int last = 0;
    std::string shown;
    for (const std::string& n : notes) {
      int k = 0, of = 0;
      if (std::sscanf(n.c_str(), "No answer from the instrument: asking again (try %d of %d)", &k, &of) != 2) continue;
      shown += " " + std::to_string(k);
      EXPECT_EQ(of, verdanix::TMemoryReading::kBlockTries) << c.what << ": " << n;
      EXPECT_LE(k, of) << c.what << ": " << n;
      EXPECT_GE(k, last) << c.what << ": " << n;
      last = std::max(last, k);
    }
    EXPECT_EQ(last, verdanix::TMemoryReading::kBlockTries) << c.what << ": tries shown" << shown;
  }
}

// One late answer does not slow the line for the rest of a download: the calm after a failure
// follows the instrument's latest answers, not the slowest one it ever gave.
TEST(TroubledLine, OneLateAnswerDoesNotStretchEveryLaterCalm) {
  Memory m(memoryImage(83, 4000, {}, false));
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.n != 0) return as(reply);
    m.faults.note("reply 0 late");
    return Pieces{{300, reply}};
  };
  verdanix::TInstrumentLine line(&m.port);
  line.probes().start(kId, kVersion);
  line.setPace(verdanix::TInstrumentLine::Pace::Troubled);
  const std::vector<TBlock> plan = blockPlan(0, 4000, 0);
  std::vector<unsigned char> bytes(4000);
  ASSERT_EQ(line.exchangeBlock(bytes.data(), plan[0]), verdanix::TInstrumentLine::End::Ok);
  const int afterLate = line.calmMs(1);
  for (size_t b = 1; b < plan.size(); ++b)
    ASSERT_EQ(line.exchangeBlock(bytes.data() + plan[b].start, plan[b]), verdanix::TInstrumentLine::End::Ok);
  EXPECT_GE(afterLate, 600);
  EXPECT_LT(line.calmMs(1), 200);
  EXPECT_EQ(m.faults.unfired({"reply 0 late"}), "");
}

// A line that takes longer over its replies than its rate says: its replies pause 150 ms after
// their first 100 bytes. Where clean replies showed that pause, the next reply on a line troubled
// by damage is waited for at once, not cut short as damaged.
TEST(TroubledLine, AReplyAsSlowAsTheCleanOnesBeforeIsWaitedFor) {
  Memory m(memoryImage(101, 4000, {}, false));
  std::atomic<int> paused{0};
  m.shape = [&](const Request&, const std::string& reply) {
    if (reply.size() <= 100) return as(reply);
    ++paused;
    return Pieces{{0, reply.substr(0, 100)}, {150, reply.substr(100)}};
  };
  verdanix::TInstrumentLine line(&m.port);
  line.probes().start(kId, kVersion);
  const std::vector<TBlock> plan = blockPlan(0, 4000, 0);
  std::vector<unsigned char> bytes(4000);
  ASSERT_EQ(line.exchangeBlock(bytes.data(), plan[0]), verdanix::TInstrumentLine::End::Ok);
  line.setPace(verdanix::TInstrumentLine::Pace::Troubled);
  EXPECT_EQ(line.exchangeBlock(bytes.data() + plan[1].start, plan[1]), verdanix::TInstrumentLine::End::Ok);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + plan[1].end()), m.memory.substr(0, size_t(plan[1].end())));
  EXPECT_EQ(paused.load(), 2);
}

// The line slows down after a damaged sum: from then on every reply trickles, 16 bytes every
// 10 ms, about four times its line time and past the shorter patience of a troubled line. No
// reply comes whole in that patience, so none can teach it the line's pace: a reply asked again
// is waited for longer each time until it comes whole, and the download gives the exact bytes.
TEST(TroubledLine, ALineThatSlowsAfterTheDamageIsWaitedForLongerEachTime) {
  Memory m(memoryImage(103, 4000, {}, false));
  std::atomic<int> trickled{0};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.n == 1) {
      m.faults.note("sum damaged");
      return as(badSum(reply));
    }
    if (r.n < 2) return as(reply);
    ++trickled;
    Pieces pieces;
    for (size_t at = 0; at < reply.size(); at += 16) pieces.push_back({at == 0 ? 0 : 10, reply.substr(at, 16)});
    return pieces;
  };
  const Downloaded d = download(m, false);
  EXPECT_EQ(d.file, m.memory) << d.report << "; requests " << m.requestList();
  EXPECT_EQ(m.faults.unfired({"sum damaged"}), "");
  EXPECT_GT(trickled.load(), 3);
}

// A memory that two readings agree on but that makes no record this program can read is not
// erased: the measurements stay in the instrument as well as in output.bin, which the next
// download replaces.
TEST(EraseAfterDownload, NeverErasesWhatMakesNoRecord) {
  Memory m(memoryImage(89, 900, {}, false));
  const Downloaded d = download(m, true);
  EXPECT_EQ(d.file, m.memory);
  EXPECT_FALSE(m.erased);
  EXPECT_EQ(d.report, "The instrument's memory was not erased.\nIts data make no record this program can read; they are kept in output.bin.");
}

// Failures are counted in a row: a line that fails now and then, never ten times in a row,
// still gives the exact bytes, however many failures it costs in all.
TEST(TroubledLine, FailuresCountInARowNotInAll) {
  const int length = 6000;
  Memory m(memoryImage(97, length, {}, false));
  std::atomic<int> damaged{0};
  m.shape = [&](const Request& r, const std::string& reply) {
    if (r.n % 2 == 1 && damaged < 14) {
      ++damaged;
      return as(badSum(reply));
    }
    return as(reply);
  };
  Result r = readAll(m);
  EXPECT_EQ(r.outcome, Outcome::Exact) << describe(r, m);
  EXPECT_EQ(damaged.load(), 14);
}

// The reply time-out is taken up to 6000 s (a minute a byte): however long it is, a reply that
// comes after a while is waited for and read.
TEST(Patience, AnyReplyTimeoutWaitsForALateReply) {
  const int timeout = verdanix::replyTimeout;
  for (int seconds : {1, 2147, 2148, 6000}) {
    FakeInstrument far([](const std::string& c) {
      if (c == "MS" || c == "ML") return text("300");
      if (c != "WH") return std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the instrument's turn
      return text(kId);
    });
    verdanix::TSerial port;
    ASSERT_TRUE(port.open(far.path(), kLine));
    verdanix::TVerdanix device(&port, kId, kVersion);
    verdanix::setReplyTimeout(seconds);
    EXPECT_EQ(device.who(), kId) << seconds << " s";
    verdanix::setReplyTimeout(timeout);
  }
  verdanix::setReplyTimeout(timeout);
}

// A boot loader that does not hear the first "RN" after a confirmed commit is sent "RN" again:
// it starts the new program, and the upload is done.
TEST(FirmwareRestart, AnUnheardRestartIsAskedAgain) {
  Loader l(2);
  l.unheardRestarts = 1;
  Upload u = upload(l, 2);
  EXPECT_TRUE(u.ok && u.allPages) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"RN unheard"}), "");
}

// The line loses the zero byte that ends a block request, so the instrument takes everything
// after it as part of that request (the probes too, which have no zero byte) until the next
// zero byte comes. After silence the block is asked again before a probe is: the request's zero
// byte ends what the instrument was taking in, and the reading goes on to the exact bytes, on a
// line that had shown no damage before as on one that had.
TEST(TroubledLine, AnInstrumentStillTakingInALostRequestIsBroughtBack) {
  struct Case {
    const char* what;
    bool damagedBefore;
  } cases[] = {{"no damage before", false}, {"a damaged answer before", true}};
  for (const Case& c : cases) {
    Memory m(recordImage(101, 3000));
    std::atomic<bool> takingIn{false};
    m.probeShape = [&](int, const std::string&, const std::string& a) {
      if (!takingIn) return as(a);
      m.faults.note("a probe taken in");
      return Pieces{};
    };
    m.shape = [&](const Request& r, const std::string& reply) {
      if (c.damagedBefore && r.n == 1) return as(badSum(reply));
      if (r.n == 4) {
        m.faults.note("the request's zero byte lost");
        takingIn = true;
        return Pieces{};
      }
      if (takingIn.exchange(false)) {
        m.faults.note("a request ends what was taken in");
        return Pieces{};
      }
      return as(reply);
    };
    const Downloaded d = download(m, false);
    EXPECT_EQ(d.file, m.memory) << c.what << ": " << m.requestList() << "; " << m.probeList();
    EXPECT_EQ(m.faults.unfired({"the request's zero byte lost", "a request ends what was taken in"}), "") << c.what;
  }
}

// An "ML" answer whose zero byte never comes (the line lost the end of it, or the instrument
// paused past the bound) is no number: cut the same way each time, it would make a short memory
// look read whole and the erase after it take the rest. A download reads no length it was not
// told whole, and the erase after it needs a fresh answer that is whole.
TEST(LastAddress, AnAnswerCutShortIsNoNumber) {
  const std::string memory = recordImage(103, 690);
  const Pieces cut = as("69");
  {  // at the start: nothing is downloaded, and nothing erased
    vxtest::TempFolder folder;
    Memory m(memory);  // its device asked "ML" once, whole
    m.lastAddressShape = [&](int, const std::string&) { return cut; };
    m.device->refresh();
    EXPECT_EQ(m.device->memLast(), 0);
    verdanix::TDownloadJob job(*m.device, folder.path() + "/output.bin");
    EXPECT_EQ(job.run(nullptr, true), nullptr);
    EXPECT_FALSE(m.erased);
    EXPECT_EQ(m.faults.unfired({"ML 1"}), "");
  }
  {  // before the erase: the whole memory is read, and not erased
    Memory m(memory);
    // The download's own "ML" (the first after the device's) is whole; the erase's is cut.
    m.lastAddressShape = [&](int k, const std::string& a) { return k >= 2 ? cut : as(a); };
    const Downloaded d = download(m, true);
    EXPECT_EQ(d.file, memory);
    EXPECT_FALSE(m.erased);
    EXPECT_EQ(d.report, "The instrument's memory was not erased.\nIt did not say again how much of its memory is used.");
    EXPECT_EQ(m.faults.unfired({"ML 2"}), "");
  }
}

// An "ML" answer that the line changed but left whole: a digit turned into another digit, or
// into a zero byte that ends the text early ("6", then "0" and a zero byte that the next command
// finds waiting). The download reads as many bytes as that answer says and keeps them in
// output.bin and the record as the instrument's data, with no word: a part of the memory taken
// for all of it. A length is outside input like any other: the download reads the whole memory,
// or fails and says why; and nothing is erased.
TEST(LastAddress, AnAnswerTheLineChangedIsNeverTakenForTheWholeMemory) {
  const std::string memory = recordImage(107, 690);
  struct Case {
    const char* what;
    std::string answer;  // what the line delivers for the second "ML"
    bool watched;        // ... asked by the watch (else by the download itself)
  } cases[] = {
      {"a digit changed into another", text("590"), true},
      {"a digit changed into a zero byte", std::string("6\0" "0\0", 4), true},
      {"a digit of the download's own answer changed", text("590"), false},
  };
  for (const Case& c : cases) {
    Memory m(memory);  // its device asked "ML" once, whole and true
    m.lastAddressShape = [&](int k, const std::string& a) { return k == 1 ? as(c.answer) : as(a); };
    if (c.watched) m.device->refresh();  // as the watch asks it while the instrument is idle
    const Downloaded d = download(m, false);
    EXPECT_EQ(m.faults.unfired({"ML 1"}), "") << c.what;
    EXPECT_TRUE(d.file.empty() || d.file == memory)
        << c.what << ": " << d.file.size() << " of " << memory.size() << " bytes kept as the instrument's data; told \""
        << d.report << "\"";
    EXPECT_FALSE(m.erased) << c.what;
  }
}
