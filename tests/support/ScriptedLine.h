#pragma once
// A far end for the link's adversary tests, scripted request by request with its own timing:
// an instrument with a memory (`Memory`) and a boot loader (`Loader`) behind a pseudo-terminal,
// straight, through a USB adapter or paced like a real line. What the line delivers for each
// reply, status or probe answer is the test's to shape. It shares nothing with the protocol
// code but the wire format.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kwStream.h"
#include "link/kwVxDevice.h"
#include "vxFakeInstrument.h"
#include "vxSamples.h"

namespace vxtest::scripted {

using verdanix::TVerdanix;
using vxtest::FakeInstrument;

inline const char* const kLine = "baud=57600 parity=N data=8 stop=1";
inline const char* const kId = "Verdanix-0001";
inline const char* const kVersion = "1.1.1.0";
constexpr long long kByteUs = 10LL * 1000000 / 57600;  // one byte on the line, 10 bits

inline long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline unsigned char sumOf(const std::string& s) {
  unsigned char sum = 0;
  for (char c : s) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
  return sum;
}

inline std::string text(const std::string& s) { return FakeInstrument::text(s); }

// What the line delivers for one request: writes, each after a pause of the far end.
struct Piece {
  int pauseMs;
  std::string bytes;
};
using Pieces = std::vector<Piece>;
inline Pieces as(const std::string& bytes) { return {{0, bytes}}; }

// Which of a case's faults the far end played: a reply, probe answer or status that the line
// delivered otherwise than the far end sent it (other bytes, a pause in it, a copy scheduled for
// later while it was shaped), keyed "reply 3", "probe 1" (`Memory`), "status 2", "probe 1",
// "commit", "block 0" (`Loader`); what the boot loader did otherwise than asked: "unheard 1",
// "refused 1", "commit refused", "RN unheard", "VE unanswered", "VE answered ER", "PE answered ER";
// or a name the case notes itself. A scripted fault that never fires proves nothing: every case
// names the faults it plants and checks them with `unfired`.
struct FaultLog {
  std::mutex mutex;
  std::vector<std::string> fired;
  void note(const std::string& key) {
    std::lock_guard g(mutex);
    fired.push_back(key);
  }
  bool has(const std::string& key) {
    std::lock_guard g(mutex);
    return std::find(fired.begin(), fired.end(), key) != fired.end();
  }
  // The keys of `planted` that never fired, or "" when all did.
  std::string unfired(const std::vector<std::string>& planted) {
    std::string missing;
    for (const std::string& k : planted)
      if (!has(k)) missing += (missing.empty() ? "" : ", ") + k;
    if (planted.empty()) missing = "(the case names no fault)";
    return missing;
  }
  std::string list() {
    std::lock_guard g(mutex);
    std::string s;
    for (const std::string& k : fired) s += (s.empty() ? "" : ", ") + k;
    return s.empty() ? "none" : s;
  }
};
inline std::string key(const char* what, int n) { return std::string(what) + " " + std::to_string(n); }

// Whether `pieces` deliver anything but `genuine` at once.
inline bool departs(const Pieces& pieces, const std::string& genuine) {
  std::string bytes;
  for (const Piece& p : pieces) {
    if (p.pauseMs > 0) return true;
    bytes += p.bytes;
  }
  return bytes != genuine;
}

// The far end's way to the program: straight onto the pseudo-terminal, or through a USB
// adapter that hands bytes on in packets of 62 (a packet that is not full once its latency
// timer runs out), or paced like a real line at 57600 baud (a write arrives once its bytes
// had their time on the line). `close` stops everything that writes through it; every pause
// of the far end ends there too, so a case ends without waiting out its script.
struct Wire {
  std::mutex writeMutex;
  vxtest::Pty* pty = nullptr;  // guarded by writeMutex
  bool paced = false;
  std::mutex lineMutex;
  std::condition_variable closing;
  bool closed = false;            // guarded by lineMutex
  std::vector<std::thread> line;  // bytes the line delivers on its own, at their time
  std::atomic<int> laters{0};     // copies scheduled with `later`

  // Waits `us`, less once the wire closes; false when it is closed.
  bool pauseUs(long long us) {
    std::unique_lock g(lineMutex);
    if (us <= 0) return !closed;
    return !closing.wait_for(g, std::chrono::microseconds(us), [this] { return closed; });
  }
  bool pause(int ms) { return pauseUs(ms * 1000LL); }

  struct Adapter {
    Wire& w;
    int latencyMs;
    std::mutex mutex;
    std::condition_variable more;
    std::string buffer;
    long long lastSent = 0, firstIn = 0;
    bool stop = false;
    std::thread thread{[this] { run(); }};
    Adapter(Wire& wire, int ms) : w(wire), latencyMs(ms) {}
    ~Adapter() { halt(); }
    void halt() {
      {
        std::lock_guard g(mutex);
        stop = true;
      }
      more.notify_all();
      if (thread.joinable()) thread.join();
    }
    void put(const std::string& bytes) {
      std::lock_guard g(mutex);
      if (buffer.empty()) firstIn = nowMs();
      buffer += bytes;
      more.notify_all();
    }
    void run() {
      std::unique_lock g(mutex);
      while (!stop) {
        if (buffer.size() >= 62 || (!buffer.empty() && nowMs() >= std::max(lastSent + latencyMs, firstIn + 1))) {
          std::string packet = buffer.substr(0, 62);
          buffer.erase(0, packet.size());
          firstIn = nowMs();
          lastSent = nowMs();
          g.unlock();
          w.raw(packet);
          g.lock();
          continue;
        }
        if (buffer.empty())
          more.wait(g);
        else
          more.wait_for(g, std::chrono::milliseconds(1));
      }
    }
  };
  // Set before the far end is asked anything; stopped by `close`, freed with the wire.
  std::unique_ptr<Adapter> adapter;

  void raw(const std::string& bytes) {
    std::lock_guard g(writeMutex);
    if (pty) pty->write(bytes);
  }
  void write(const std::string& bytes) {
    if (adapter) return adapter->put(bytes);
    if (paced && !pauseUs(kByteUs * (long long)bytes.size())) return;
    raw(bytes);
  }
  void deliver(const Pieces& pieces) {
    for (const Piece& p : pieces) {
      if (!pause(p.pauseMs)) return;
      if (!p.bytes.empty()) write(p.bytes);
    }
  }
  // Bytes that come `ms` from now, whatever the far end is doing.
  void later(int ms, std::string bytes) {
    std::lock_guard g(lineMutex);
    if (closed) return;
    ++laters;
    line.emplace_back([this, ms, bytes] {
      if (pause(ms)) write(bytes);
    });
  }
  // Stops what writes through the wire, before the far end and its pseudo-terminal go: the
  // bytes still to come are dropped, and every pause ends at once.
  void close() {
    {
      std::lock_guard g(lineMutex);
      closed = true;
    }
    closing.notify_all();
    {
      std::lock_guard g(writeMutex);
      pty = nullptr;
    }
    for (std::thread& t : line)  // no thread is added once closed
      if (t.joinable()) t.join();
    if (adapter) adapter->halt();
  }
  ~Wire() { close(); }
};

// ------------------------------------------------------------------ an instrument with a memory

struct Request {
  int n;  // 0 for the first block request
  int start, end;
};

// An instrument that answers "MS", "ML", "ME", the probes and block requests from `memory`. `shape`
// turns the genuine reply of block request n (the bytes and their checksum) into what the line
// delivers; `probeShape` does the same for probe k (0 for the first probe once the device is
// made, "WH" and "VE" alike; the probes behind the answers the device asks when it is made are
// not counted).
// An instrument that pauses before each checksum does so for `checksumPauseMs` before the last
// byte of what the shape delivers. What a shape changes is noted in `faults` ("reply n",
// "probe k").
struct Memory {
  std::string memory;
  std::function<Pieces(const Request&, const std::string& reply)> shape;
  std::function<Pieces(int k, const std::string& command, const std::string& answer)> probeShape;
  int checksumPauseMs = 0;
  int memSize = 4096;  // what "MS" answers
  // What the line delivers for "ML" query k (0: the one at the device's construction).
  std::function<Pieces(int k, const std::string& answer)> lastAddressShape;
  int lastAddressQueries = 0;
  std::mutex mutex;
  std::vector<Request> requests;
  std::vector<std::string> replies;  // the genuine replies, request by request
  std::vector<std::string> probes;   // the probe commands, as heard
  int madeProbes = 0;                 // those heard while the device was made
  std::atomic<bool> erased{false};   // "ME" was heard
  FaultLog faults;
  Wire wire;
  std::unique_ptr<FakeInstrument> far;
  verdanix::TSerial port;
  std::unique_ptr<TVerdanix> device;

  explicit Memory(std::string bytes, bool paced = false, int size = 4096) : memory(std::move(bytes)), memSize(size) {
    wire.paced = paced;
    far = std::make_unique<FakeInstrument>([this](const std::string& c) { return answer(c); });
    wire.pty = &far->pty();
    EXPECT_TRUE(port.open(far->path(), kLine));
    device = std::make_unique<TVerdanix>(&port, kId, kVersion);
    std::lock_guard g(mutex);
    madeProbes = int(probes.size());
  }
  // The wire's threads stop first, then the far end and its pseudo-terminal.
  ~Memory() {
    wire.close();
    far.reset();
  }
  std::string genuine(int start, int end) {
    std::string data = memory.substr(size_t(start), size_t(end - start));
    return data + char(static_cast<unsigned char>(-sumOf(data)));
  }
  // `pieces` as the line delivers them, the fault noted under `key` when they are not `genuine`.
  void play(Pieces pieces, const std::string& genuine, int latersBefore, const std::string& key, bool checksum) {
    if (departs(pieces, genuine) || wire.laters != latersBefore) faults.note(key);
    if (checksum && checksumPauseMs > 0 && !pieces.empty() && !pieces.back().bytes.empty()) {
      std::string& last = pieces.back().bytes;
      Piece sum{checksumPauseMs, last.substr(last.size() - 1)};
      last.pop_back();
      pieces.push_back(sum);
    }
    wire.deliver(pieces);
  }
  std::string answer(const std::string& c) {
    if (wire.paced) wire.pauseUs(kByteUs * (long long)c.size());  // the command crossed the line
    if (c == "WH" || c == "VE") {
      std::string a = text(c == "WH" ? kId : kVersion);
      int k = 0;
      {
        std::lock_guard g(mutex);
        k = int(probes.size()) - madeProbes;
        probes.push_back(c);
      }
      int laters = wire.laters;
      play(probeShape ? probeShape(k, c, a) : as(a), a, laters, key("probe", k), false);
      return "";
    }
    if (c == "MS") {
      wire.write(text(std::to_string(memSize)));
      return "";
    }
    if (c == "ML") {
      const std::string genuine = text(std::to_string(memory.size()));
      int k = 0;
      {
        std::lock_guard g(mutex);
        k = lastAddressQueries++;
      }
      const Pieces pieces = lastAddressShape ? lastAddressShape(k, genuine) : as(genuine);
      if (departs(pieces, genuine)) faults.note(key("ML", k));
      wire.deliver(pieces);
      return "";
    }
    if (c == "ME") {
      erased = true;
      wire.write("OK");
      return "";
    }
    if (c.rfind("MR", 0) != 0) return "";
    Request r{0, 0, 0};
    std::sscanf(c.c_str(), "MR%d:%d", &r.start, &r.end);
    std::string reply = genuine(r.start, r.end);
    {
      std::lock_guard g(mutex);
      r.n = int(requests.size());
      requests.push_back(r);
      replies.push_back(reply);
    }
    int laters = wire.laters;
    play(shape ? shape(r, reply) : as(reply), reply, laters, key("reply", r.n), true);
    return "";
  }
  // A USB adapter between the instrument and the port, with its latency timer.
  void useAdapter(int latencyMs) { wire.adapter = std::make_unique<Wire::Adapter>(wire, latencyMs); }
  void later(int ms, std::string bytes) { wire.later(ms, std::move(bytes)); }
  std::string reply(int n) {
    std::lock_guard g(mutex);
    return n >= 0 && n < int(replies.size()) ? replies[size_t(n)] : std::string();
  }
  int requestCount() {
    std::lock_guard g(mutex);
    return int(requests.size());
  }
  int requestStart(int n) {
    std::lock_guard g(mutex);
    return n >= 0 && n < int(requests.size()) ? requests[size_t(n)].start : -1;
  }
  int probeCount() {
    std::lock_guard g(mutex);
    return int(probes.size()) - madeProbes;
  }
  std::string requestList() {
    std::lock_guard g(mutex);
    std::string s;
    for (const Request& r : requests) s += std::to_string(r.start) + ":" + std::to_string(r.end) + " ";
    return s;
  }
  std::string probeList() {
    std::lock_guard g(mutex);
    std::string s;
    for (size_t i = size_t(madeProbes); i < probes.size(); ++i) s += probes[i] + " ";
    return s;
  }
};

enum class Outcome { Exact, Failed, Wrong };
inline const char* name(Outcome o) { return o == Outcome::Exact ? "exact" : o == Outcome::Failed ? "failed" : "WRONG BYTES"; }
inline void PrintTo(Outcome o, std::ostream* os) { *os << name(o); }

struct Result {
  Outcome outcome;
  long long ms;
  std::string cause;
  std::string bytes;
};

inline Result readAll(Memory& m) {
  std::string image(m.memory.size(), '\0');
  long long t0 = nowMs();
  bool ok = m.device->readMemory(reinterpret_cast<unsigned char*>(image.data()), 0, int(image.size()));
  Result r{Outcome::Failed, nowMs() - t0, m.device->failureCause(), image};
  if (ok) r.outcome = image == m.memory ? Outcome::Exact : Outcome::Wrong;
  return r;
}

inline std::string describe(const Result& r, Memory& m) {
  std::string s = std::string(name(r.outcome)) + " after " + std::to_string(r.ms) + " ms";
  if (!r.cause.empty()) s += " (" + r.cause + ")";
  s += "; requests " + m.requestList() + "; probes " + m.probeList() + "; faults fired: " + m.faults.list();
  if (r.outcome == Outcome::Wrong) {
    for (size_t i = 0; i < r.bytes.size(); ++i)
      if (r.bytes[i] != m.memory[i]) {
        s += "; first wrong byte at " + std::to_string(i);
        break;
      }
  }
  return s;
}

// Random bytes. The blocks `zeroSum` of the download's plan get a checksum of 0, the way one
// block in 256 has it anyway: their last byte is set so when `fixLast`, else their first.
inline std::string memoryImage(unsigned seed, int length, const std::vector<int>& zeroSum, bool fixLast) {
  std::mt19937 rng(seed);
  std::string s(size_t(length), '\0');
  for (char& c : s) c = char(rng() % 256);
  std::vector<verdanix::TBlock> plan = verdanix::blockPlan(0, length, 0);
  for (int b : zeroSum) {
    const verdanix::TBlock& k = plan[size_t(b)];
    size_t at = size_t(fixLast ? k.start + k.length - 1 : k.start);
    s[at] = 0;
    unsigned char sum = sumOf(s.substr(size_t(k.start), size_t(k.length)));
    s[at] = char(static_cast<unsigned char>(-sum));
  }
  return s;
}

inline int blocksOf(int length) { return int(verdanix::blockPlan(0, length, 0).size()); }

// A memory of measurements that makes a record (a time, Fo and Ft each, values from `seed`),
// cut at `length` bytes: what an erase after the download needs, as the program erases only
// what it can read.
inline std::string recordImage(unsigned seed, int length) {
  std::mt19937 rng(seed);
  vxsamples::ImageWriter w;
  vxsamples::When when{2024, 5, 17, 9, 0, 0};
  while (int(w.bytes().size()) < length) {
    w.time(when).fo16(int(rng() % 4000), int(rng() % 200)).ft16(int(rng() % 4000), int(rng() % 200));
    when = vxsamples::addSeconds(when, 1 + int(rng() % 90));
  }
  return std::string(w.bytes().begin(), w.bytes().begin() + length);
}

// The genuine reply with one byte put in at `at` (0: before the first byte).
inline std::string insert(const std::string& reply, size_t at, char byte) { return reply.substr(0, at) + byte + reply.substr(at); }
// The reply with a pause before its checksum (and `front` before it all).
inline Pieces sumPause(const std::string& reply, int ms, const std::string& front = "") {
  return {{0, front + reply.substr(0, reply.size() - 1)}, {ms, reply.substr(reply.size() - 1)}};
}

// A boot loader that answers each page after it wrote it (`answerMs`), and each probe after
// `probeMs`; it writes a page whose sum is right, commits on "PC" and runs the new program after
// "RN" once it committed. Its flash holds an old program until "PE" erases it; a page written
// over flash that was not erased holds both, as flash does (the AND of their bytes). `shape` turns the status of page command n into what the line
// delivers (it may also schedule bytes on the wire). What a shape changes is noted in `faults`
// ("status n", "probe k", "commit", "block n"), and so are the page commands left unheard
// ("unheard n") or refused ("refused n").
struct Loader {
  int answerMs = 50;
  int probeMs = 0;
  std::function<Pieces(int n, const std::string& status)> shape;
  std::function<Pieces(const std::string& status)> commitShape;
  std::function<Pieces(int k, const std::string& answer)> probeShape;  // probe k, from 0
  std::function<bool(int n)> unheard;  // page command n does not reach the boot loader
  std::string unheardOnce;  // "PE" or "PC": the first of that command does not reach it ("PE unheard")
  std::function<bool(int n)> refused;  // page command n is answered `refusal` and not written
  std::string refusal = "ER";
  std::string commitAnswer = "OK";
  std::string eraseAnswer = "OK";  // the status of "PE"
  std::string bootVersion = "0.9.0.1";
  std::string bootVeAnswer;  // in its boot loader, "VE" answered with these bytes (empty: the version)
  bool bootAnswersVe = true;
  bool restarts = true;  // "RN" is heard
  int unheardRestarts = 0;  // while `restarts`, the first this many "RN" go unheard
  std::string memory;  // answered to "MR" as an instrument would, through `blockShape`
  std::function<Pieces(int n, const std::string& reply)> blockShape;
  int blockRequests = 0;
  std::mutex mutex;  // guards what follows; held while a command is answered
  std::vector<std::string> flash;
  bool committed = false, running = false;
  int pageCommands = 0, probeCount = 0;
  FaultLog faults;
  Wire wire;
  std::unique_ptr<FakeInstrument> far;
  verdanix::TSerial port;
  std::unique_ptr<TVerdanix> device;

  explicit Loader(int pages, bool paced = false, std::string version = "1.3.1.6")
      : flash(size_t(pages), std::string(256, '\x5A')) {
    TVerdanix::reconnectDelayMs = 5;
    wire.paced = paced;
    far = std::make_unique<FakeInstrument>([this](const std::string& c) { return answer(c); });
    wire.pty = &far->pty();
    EXPECT_TRUE(port.open(far->path(), kLine));
    device = std::make_unique<TVerdanix>(&port, "Verdanix-Boot", version);
  }
  // The wire's threads stop first, then the far end and its pseudo-terminal.
  ~Loader() {
    wire.close();
    far.reset();
    TVerdanix::reconnectDelayMs = 1000;
  }
  // Bytes that come `ms` from now, whatever the boot loader is doing.
  void later(int ms, std::string bytes) { wire.later(ms, std::move(bytes)); }
  int commands() {
    std::lock_guard g(mutex);
    return pageCommands;
  }
  // What `make` gives to deliver in place of `genuine`, the fault noted under `key` when it differs.
  template <class Make>
  void play(const Make& make, const std::string& genuine, const std::string& key) {
    int laters = wire.laters;
    Pieces pieces = make();
    if (departs(pieces, genuine) || wire.laters != laters) faults.note(key);
    wire.deliver(pieces);
  }
  std::string answer(const std::string& c) {
    if (wire.paced) wire.pauseUs(kByteUs * (long long)c.size());
    std::lock_guard g(mutex);
    if (c == "MS") return wire.write(text("4096")), "";
    if (c == "ML") return wire.write(text("0")), "";
    if (c == "WH" || c == "VE") {
      if (c == "VE" && !running && !bootAnswersVe) {
        faults.note("VE unanswered");
        return "";
      }
      std::string a = c == "WH" ? text(running ? "Verdanix-0001" : "Verdanix-Boot") : text(running ? "1.3.1.6" : bootVersion);
      if (c == "VE" && !running && !bootVeAnswer.empty()) {
        a = bootVeAnswer;
        faults.note("VE answered " + bootVeAnswer);
      }
      int k = probeCount++;
      wire.pause(probeMs);
      play([&] { return probeShape ? probeShape(k, a) : as(a); }, a, key("probe", k));
      return "";
    }
    if (c == unheardOnce) {
      unheardOnce.clear();
      faults.note(c + " unheard");
      return "";
    }
    if (c == "PE") {
      if (eraseAnswer == "OK")
        for (std::string& p : flash) p.clear();
      else
        faults.note("PE answered " + eraseAnswer);
      wire.pause(5);
      wire.write(eraseAnswer);
      return "";
    }
    if (c.rfind("PW", 0) == 0 && c.size() == 260) {
      int n = pageCommands++;
      if (unheard && unheard(n)) {
        faults.note(key("unheard", n));
        return "";
      }
      std::string frame = c.substr(2);
      bool refuse = refused && refused(n);
      if (refuse) faults.note(key("refused", n));
      bool written = sumOf(frame) == 0 && !refuse;
      size_t index = static_cast<unsigned char>(frame[0]);
      if (written && index < flash.size()) {
        std::string& page = flash[index];
        const std::string bytes = frame.substr(1, 256);
        if (page.empty()) page = bytes;
        for (size_t i = 0; i < page.size(); ++i) page[i] = char(page[i] & bytes[i]);
      }
      std::string status = written ? "OK" : refusal;
      wire.pause(answerMs);
      play([&] { return shape ? shape(n, status) : as(status); }, status, key("status", n));
      return "";
    }
    if (c == "PC") {
      committed = commitAnswer == "OK";
      if (!committed) faults.note("commit refused");
      wire.pause(5);
      play([&] { return commitShape ? commitShape(commitAnswer) : as(commitAnswer); }, commitAnswer, "commit");
      return "";
    }
    if (c.rfind("MR", 0) == 0) {
      int start = 0, end = 0;
      std::sscanf(c.c_str(), "MR%d:%d", &start, &end);
      std::string data = memory.substr(size_t(start), size_t(end - start));
      std::string reply = data + char(static_cast<unsigned char>(-sumOf(data)));
      int n = blockRequests++;
      play([&] { return blockShape ? blockShape(n, reply) : as(reply); }, reply, key("block", n));
      return "";
    }
    if (c == "RN" && (!restarts || unheardRestarts > 0)) {
      --unheardRestarts;
      faults.note("RN unheard");
      return "";
    }
    if (c == "RN") running = committed;
    return "";
  }
};

inline std::string firmwareImage(int pages) {
  std::string f;
  for (int i = 0; i < pages * 256; ++i) f += char((i * 7 + i / 256) % 251 + 1);
  return f;
}

struct Upload {
  bool ok;
  bool allPages;  // every page written as sent, and committed
  long long ms;
  std::string cause;
};

inline Upload upload(Loader& l, int pages) {
  std::string image = firmwareImage(pages);
  kw::TMStream stream;
  stream.write(image.data(), int(image.size()));
  stream.seek(0, 0);
  long long t0 = nowMs();
  bool ok = l.device->uploadFirmware(nullptr, &stream);
  Upload u{ok, true, nowMs() - t0, l.device->failureCause()};
  std::lock_guard g(l.mutex);
  for (int p = 0; p < pages; ++p)
    if (l.flash[size_t(p)] != image.substr(size_t(p) * 256, 256)) u.allPages = false;
  u.allPages = u.allPages && l.committed;
  return u;
}

inline std::string describe(const Upload& u, Loader& l) {
  std::string s = u.ok ? (u.allPages ? "done, every page written" : "DONE WITH A PAGE MISSING") : "failed";
  s += " after " + std::to_string(u.ms) + " ms, " + std::to_string(l.commands()) + " page commands";
  if (!u.cause.empty()) s += " (" + u.cause + ")";
  s += "; faults fired: " + l.faults.list();
  return s;
}

struct FirmwareCase {
  const char* what;
  std::function<void(Loader&)> setUp;
  std::vector<std::string> fires;  // the faults it plants (FaultLog keys)
};

}  // namespace vxtest::scripted
