// The instrument link at the line's pace: 64 KiB downloads and a 64 KiB firmware upload from
// the simulated instrument, which keeps the rate of a 57600-baud line (10 bits a byte) both
// ways: its replies go out at that rate, and what the program sends is taken in only when it
// would have crossed the line. Every download goes through the program's download job
// (`TDownloadJob`, which writes output.bin to a temporary folder), as the program runs it.
//
// Reported against the line's limit for the protocol, in which one side talks at a time: a
// memory block costs its command, 257 reply bytes and "OK"; a firmware page "PW", 258 bytes and
// the status. The download's own costs are inside the figure: block lengths that differ from
// request to request and the probes that keep the reading in step. The erase after the
// download is reported against the plain download, and a noisy line (bursts that garble what
// the instrument sends, and with "commands" what the program sends too) against the clean
// line's time, with the requests, probes and bytes asked each took.
//
// Each case prints a line of its own on stderr that a person can read; the counters carry the
// same figures. A subset runs with --benchmark_filter, e.g. 'NoisyLine/30ms_per_400ms',
// 'NoisyLine/.*/every_cmds', 'Download64KiB/', 'Erase' (a name ends in "/iterations:1/real_time",
// so '$' after a case's own name matches nothing). The goals are reported, not enforced.
// VXBENCH_TRANSCRIPTS=DIR keeps the simulator's transcript of each noisy run in DIR, and
// VXBENCH_LOGS=DIR the program's log of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/kwDownload.h"
#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "records/kwRecords.h"
#include "vxsim.h"

namespace {
constexpr int kBaud = 57600;
constexpr double kBytesPerSecond = kBaud / 10.0;
constexpr int kImage = 65535;  // 4369 measurements of 15 bytes, just under the 64 KiB memory

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The line's time of a download in the instrument's protocol as it stands: 256-byte blocks,
// each its command (with its zero byte), data, checksum and "OK".
double protocolLimit() {
  double lineBytes = 0;
  for (int a = 0; a < kImage; a += 256) {
    int e = std::min(a + 256, kImage);
    lineBytes += std::snprintf(nullptr, 0, "MR%d:%d", a, e) + 1 + (e - a) + 1 + 2;
  }
  return kImage / (lineBytes / kBytesPerSecond);
}

// A folder of its own for the job's output.bin, removed with everything in it.
struct TempFolder {
  std::string path;
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vx-linkbench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path = buf.data();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string output() const { return path + "/output.bin"; }
};

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the line misbehaves: a USB adapter's latency timer (-1: none) and bursts of noise of
// `burstMs` every `periodMs` (0: a clean line) of a model, on what the instrument sends and,
// with `commands`, on what the program sends.
struct LineSetup {
  int adapterMs = -1;
  int periodMs = 0, burstMs = 0;
  vxsim::NoiseModel model = vxsim::NoiseModel::Every;
  int spotMs = 3;
  bool commands = false;
};

// A simulated instrument with the 64 KiB image on a paced line, and the device of the program
// on it.
struct PacedInstrument {
  vxsim::Simulator sim;
  vxsim::Bytes image = vxsim::demoImage(kImage / 15);
  verdanix::TSerial port;
  std::optional<verdanix::TVerdanix> device;
  std::string error;

  bool open(const LineSetup& line, const std::string& name = "") {
    vxsim::Options options;
    // VXBENCH_TRANSCRIPTS=DIR keeps the simulator's transcript of each named run there
    if (const char* dir = std::getenv("VXBENCH_TRANSCRIPTS"); dir && *dir && !name.empty())
      options.transcriptPath = std::string(dir) + "/" + name + ".txt";
    // VXBENCH_LOGS=DIR keeps the program's log of each named run there
    if (const char* dir = std::getenv("VXBENCH_LOGS"); dir && *dir && !name.empty())
      kw::openLogFile((std::string(dir) + "/" + name + ".log").c_str());
    options.image = image;
    options.memSize = 65536;
    options.pace = true;
    options.adapterLatencyMs = line.adapterMs;
    options.noisePeriodMs = line.periodMs;
    options.noiseBurstMs = line.burstMs;
    options.noiseModel = line.model;
    options.noiseSpotMs = line.spotMs;
    options.noiseCommands = line.commands;
    if (line.commands) {
      // Noise can turn a request into a command the program never sent; one that changes the
      // memory (an erase, a measurement) or restarts the instrument would make the run say
      // nothing about the download, so the instrument ignores those here. They are counted.
      for (const char* c : {"ME", "RP", "RB", "RN"}) {
        vxsim::Fault f;
        f.command = c;
        f.kind = vxsim::Fault::Kind::Silence;
        f.count = -1;
        sim.injectFault(f);
      }
    }
    const auto started = Clock::now();
    std::string path = sim.start(options);
    if (!port.open(path, "baud=57600 parity=N data=8 stop=1")) {
      error = "cannot open the simulator's port";
      return false;
    }
    // The device asks "MS", "ML" and "CT" when it is made (about 20 ms of line time): it is made
    // right after the first burst, so that the job starts from the instrument's true length
    // (an "ML" reply has no checksum); the job's own traffic is what meets the noise.
    if (line.periodMs > 0) std::this_thread::sleep_until(started + std::chrono::milliseconds(line.burstMs + 5));
    device.emplace(&port, "Verdanix-0001", "1.3.1.6");
    if (device->memLast() != int(image.size())) {
      error = "the device read a memory length of " + std::to_string(device->memLast()) + ", not " +
              std::to_string(image.size());
      return false;
    }
    return true;
  }

  // The commands the instrument ignored because the noise made them.
  int strayCommands() const {
    int n = 0;
    for (const char* c : {"ME", "RP", "RB", "RN"}) n += sim.faultsApplied(c, vxsim::Fault::Kind::Silence);
    return n;
  }
};

// What a download cost on the line, as the program sent it: block requests ("MR"), the bytes
// they asked for (end - start, summed) and probes ("WH", "VE").
struct Traffic {
  int requests = 0, probes = 0;
  long asked = 0;
};

Traffic trafficOf(const vxsim::Bytes& sent) {
  Traffic t;
  const std::string s(sent.begin(), sent.end());
  for (std::size_t i = 0; i + 1 < s.size();) {
    const std::string name = s.substr(i, 2);
    if (name == "MR") {
      const auto zero = s.find('\0', i);
      if (zero == std::string::npos) break;
      long a = 0, e = 0;
      if (std::sscanf(s.c_str() + i + 2, "%ld:%ld", &a, &e) == 2 && e > a) t.asked += e - a;
      ++t.requests;
      i = zero + 1;
      continue;
    }
    if (name == "WH" || name == "VE") ++t.probes;
    i += (name == "WH" || name == "VE" || name == "OK" || name == "ML" || name == "MS" || name == "ME" ||
          name == "CT")
             ? 2
             : 1;
  }
  return t;
}

// One run of the download job on `instrument`.
struct JobRun {
  double seconds = 0;
  Traffic traffic;
  bool exact = false;       // the record and output.bin hold exactly the instrument's image
  std::string eraseReport;  // non-empty when an asked-for erase did not happen
  std::size_t damaged = 0;  // ranges where no two readings agreed
  long long checked = 0;    // bytes read again to check the data
  std::string failure;      // the device's failureCause() when the job gave no record
  std::string mismatch;     // how the record or output.bin differ from the image
  long untold = 0;          // wrong bytes kept that no range of the report names
};

// The wrong bytes of `got` that lie in no range the job named to the user: the ranges no two
// readings agreed on, and those read unchecked after a check that failed ("Bytes A to B were
// read on a line that damaged answers").
long untoldBytes(const std::vector<unsigned char>& got, const vxsim::Bytes& image, const verdanix::TDownloadJob& job) {
  std::vector<verdanix::TBlock> told = job.damaged();
  const std::string& report = job.report();
  const std::size_t at = report.find("Bytes ");
  int a = 0, b = 0;
  if (at != std::string::npos && report.find("were read on a line that damaged answers") != std::string::npos &&
      std::sscanf(report.c_str() + at, "Bytes %d to %d", &a, &b) == 2)
    told.push_back({a, b - a + 1});
  long untold = 0;
  for (std::size_t i = 0; i < std::min(got.size(), image.size()); ++i) {
    if (got[i] == image[i]) continue;
    bool said = false;
    for (const verdanix::TBlock& k : told) said = said || (long(i) >= k.start && long(i) < k.end());
    if (!said) ++untold;
  }
  return untold;
}

// How `got` differs from `image`: "" when it holds it exactly.
std::string difference(const char* what, const unsigned char* got, std::size_t length, const vxsim::Bytes& image) {
  long differ = 0, first = -1, last = -1;
  for (std::size_t i = 0; i < std::min(length, image.size()); ++i)
    if (got[i] != image[i]) {
      ++differ;
      if (first < 0) first = long(i);
      last = long(i);
    }
  if (differ == 0 && length == image.size()) return "";
  std::string d = std::string(what) + " holds " + std::to_string(length) + " bytes of " + std::to_string(image.size());
  if (differ > 0)
    d += ", " + std::to_string(differ) + " of them wrong, from byte " + std::to_string(first) + " to " +
         std::to_string(last);
  return d;
}

JobRun runJob(PacedInstrument& instrument, bool eraseAfter) {
  TempFolder folder;
  JobRun r;
  instrument.sim.clearProgramBytes();
  verdanix::TDownloadJob job(*instrument.device, folder.output());
  const auto start = Clock::now();
  verdanix::TVxData* record = job.run(nullptr, eraseAfter);
  r.seconds = seconds(start, Clock::now());
  r.traffic = trafficOf(instrument.sim.programBytes());
  const auto& image = instrument.image;
  const std::vector<unsigned char> saved = readFile(folder.output());
  if (record) r.mismatch = difference("the record", record->image, std::size_t(std::max(record->length, 0)), image);
  if (r.mismatch.empty()) r.mismatch = difference("output.bin", saved.data(), saved.size(), image);
  r.exact = record && r.mismatch.empty();
  if (!record) {
    r.failure = instrument.device->failureCause();
    // a transfer that succeeded but made no record: its bytes are kept aside
    const auto& unread = instrument.device->unreadImage();
    if (!unread.empty()) {
      const std::string d = difference("the image read", unread.data(), unread.size(), image);
      r.failure += (r.failure.empty() ? "" : " ") + std::string("the image read makes no record") +
                   (d.empty() ? " (it holds the instrument's exact bytes)" : "; " + d);
    }
    if (r.failure.empty()) r.failure = "no cause given";
  }
  const auto& unread = instrument.device->unreadImage();
  r.untold = record ? untoldBytes(std::vector<unsigned char>(record->image, record->image + std::max(record->length, 0)),
                                  image, job)
                    : untoldBytes(unread, image, job);
  if (record) record->release();
  r.eraseReport = job.report();
  r.damaged = job.damaged().size();
  r.checked = job.checkedBytes();
  return r;
}

std::string notExact(const char* what, const JobRun& r) {
  std::string why = !r.failure.empty() ? "no record: " + r.failure : r.mismatch;
  // What the user was told, and how many ranges the job named as unsettled.
  why += "; told \"" + r.eraseReport + "\"; " + std::to_string(r.damaged) + " ranges named as read differently; " +
         (r.untold ? std::to_string(r.untold) + " WRONG BYTES KEPT UNTOLD" : "every wrong byte kept lies where the user was told");
  return std::string("the download ") + what + (*what ? " " : "") + "did not give the instrument's exact bytes (" +
         why + ")";
}

// The clean line's job, once measured (by BM_Download64KiB or the first noisy case that runs).
std::optional<JobRun>& cleanRun() {
  static std::optional<JobRun> clean;
  return clean;
}

void runDownload(benchmark::State& state, int adapterMs, const char* title) {
  PacedInstrument instrument;
  LineSetup line;
  line.adapterMs = adapterMs;
  if (!instrument.open(line)) return state.SkipWithError(instrument.error.c_str());
  JobRun r;
  for (auto _ : state) {
    r = runJob(instrument, false);
    if (!r.exact) return state.SkipWithError(notExact("on the paced line", r).c_str());
  }
  if (adapterMs < 0 && !cleanRun()) cleanRun() = r;
  const double rate = kImage / r.seconds, limit = protocolLimit();
  state.counters["payload_Bps"] = rate;
  state.counters["limit_Bps"] = limit;
  state.counters["of_limit_pct"] = 100.0 * rate / limit;
  state.counters["requests"] = r.traffic.requests;
  state.counters["probes"] = r.traffic.probes;
  std::fprintf(stderr, "%s: %.2f s, %.0f B/s = %.1f%% of the line's limit %.0f B/s (goal >= 95%%); %d MR, %d probes, exact\n",
               title, r.seconds, rate, 100.0 * rate / limit, limit, r.traffic.requests, r.traffic.probes);
}

// The download on the paced line (goal: at least 95% of the protocol's limit).
void BM_Download64KiB(benchmark::State& state) { runDownload(state, -1, "64 KiB download, paced line"); }
BENCHMARK(BM_Download64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Through USB adapters that hand bytes on in 62-byte packets or when their latency timer runs
// out: the default 16 ms, and the 1 ms of the low-latency mode.
void BM_Download64KiBAdapter16ms(benchmark::State& state) {
  runDownload(state, 16, "64 KiB download, USB adapter 16 ms");
}
BENCHMARK(BM_Download64KiBAdapter16ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
void BM_Download64KiBAdapter1ms(benchmark::State& state) { runDownload(state, 1, "64 KiB download, USB adapter 1 ms"); }
BENCHMARK(BM_Download64KiBAdapter1ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The job with the erase after the download: the download, its second reading with other
// block boundaries, the last address asked again and the erase, against the plain job on the
// same instrument (goal: at most 2.1 times). The erase must have happened: the job reports
// none missing and the instrument's memory is empty.
void BM_DownloadWithErase64KiB(benchmark::State& state) {
  PacedInstrument instrument;
  if (!instrument.open({})) return state.SkipWithError(instrument.error.c_str());
  JobRun plain, erasing;
  for (auto _ : state) {
    plain = runJob(instrument, false);
    if (!plain.exact) return state.SkipWithError(notExact("without the erase", plain).c_str());
    erasing = runJob(instrument, true);
    if (!erasing.exact) return state.SkipWithError(notExact("with the erase", erasing).c_str());
    if (!erasing.eraseReport.empty() || !instrument.sim.memory().empty()) {
      const std::string why = "the erase after the download did not happen: " +
                              (erasing.eraseReport.empty() ? std::string("the instrument still holds its data")
                                                           : erasing.eraseReport);
      return state.SkipWithError(why.c_str());
    }
    instrument.sim.setImage(instrument.image);
    instrument.device->refresh();
  }
  const double ratio = erasing.seconds / plain.seconds;
  state.counters["download_s"] = plain.seconds;
  state.counters["with_erase_s"] = erasing.seconds;
  state.counters["ratio"] = ratio;
  state.counters["requests"] = plain.traffic.requests;
  state.counters["erase_requests"] = erasing.traffic.requests;
  std::fprintf(stderr,
               "64 KiB download with the erase after it: %.2f s vs %.2f s plain = %.2fx (goal <= 2.1: %s); "
               "%d MR vs %d, %ld bytes asked vs %ld; erased\n",
               erasing.seconds, plain.seconds, ratio, ratio <= 2.1 ? "met" : "missed", erasing.traffic.requests,
               plain.traffic.requests, erasing.traffic.asked, plain.traffic.asked);
}
BENCHMARK(BM_DownloadWithErase64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ------------------------------------------------------------------ noisy lines

// The clean line's job for all the noisy cases that run.
const JobRun* cleanReference(std::string& error) {
  std::optional<JobRun>& clean = cleanRun();
  static std::string failed;
  if (!clean && failed.empty()) {
    PacedInstrument quiet;
    if (!quiet.open({})) failed = quiet.error;
    else {
      JobRun r = runJob(quiet, false);
      if (r.exact) clean = r;
      else failed = notExact("on the clean line", r);
    }
  }
  error = failed;
  return clean ? &*clean : nullptr;
}

struct NoisyCase {
  int periodMs, burstMs;
  vxsim::NoiseModel model;
  bool commands;
  double goal;  // noisy / clean
};

std::string modelName(const NoisyCase& c) {
  std::string m = c.model == vxsim::NoiseModel::Spot ? "spot3" : "every";
  return c.commands ? m + "_cmds" : m;
}

std::string transcriptName(const NoisyCase& c) {
  return "noisy-" + std::to_string(c.burstMs) + "ms_per_" + std::to_string(c.periodMs) + "ms-" + modelName(c);
}

// A 64 KiB paced download on a noisy line against the clean line's: its time, its requests,
// probes and bytes asked, what the noise garbled both ways and the bursts that hit. The bytes
// must be exact; a download that is not is an error of the benchmark.
void noisyLine(benchmark::State& state, NoisyCase c) {
  std::string error;
  const JobRun* clean = cleanReference(error);
  if (!clean) return state.SkipWithError(error.c_str());
  JobRun noisy;
  long replyBytes = 0, commandBytes = 0;
  int replyBursts = 0, commandBursts = 0, stray = 0;
  for (auto _ : state) {
    PacedInstrument loud;
    LineSetup line;
    line.periodMs = c.periodMs;
    line.burstMs = c.burstMs;
    line.model = c.model;
    line.commands = c.commands;
    if (!loud.open(line, transcriptName(c))) return state.SkipWithError(("the noisy line: " + loud.error).c_str());
    noisy = runJob(loud, false);
    replyBytes = loud.sim.noiseBytes();
    replyBursts = loud.sim.noiseBursts();
    commandBytes = loud.sim.noiseCommandBytes();
    commandBursts = loud.sim.noiseCommandBursts();
    stray = loud.strayCommands();
  }
  const double ratio = noisy.seconds / clean->seconds;
  std::fprintf(stderr,
               "noisy line %d ms every %d ms, %s%s: %.2f s vs %.2f s clean = %.2fx (goal <= %.1f: %s); "
               "MR %d -> %d, probes %d -> %d; asked %ld -> %ld bytes (%.2fx the image), %lld of them to check the "
               "data; garbled %ld reply bytes in %d bursts, %ld command bytes in %d bursts%s; %s\n",
               c.burstMs, c.periodMs, c.model == vxsim::NoiseModel::Spot ? "one byte every 3 ms" : "every byte",
               c.commands ? ", commands too" : "", noisy.seconds, clean->seconds, ratio, c.goal,
               ratio <= c.goal ? "met" : "missed", clean->traffic.requests, noisy.traffic.requests,
               clean->traffic.probes, noisy.traffic.probes, clean->traffic.asked, noisy.traffic.asked,
               double(noisy.traffic.asked) / kImage, noisy.checked, replyBytes, replyBursts, commandBytes, commandBursts,
               stray ? (", " + std::to_string(stray) + " noise-made commands ignored").c_str() : "",
               noisy.exact ? "exact" : ("NOT EXACT: " + notExact("", noisy)).c_str());
  if (!noisy.exact) return state.SkipWithError(notExact("on the noisy line", noisy).c_str());
  state.counters["clean_s"] = clean->seconds;
  state.counters["noisy_s"] = noisy.seconds;
  state.counters["ratio"] = ratio;
  state.counters["goal_ratio"] = c.goal;
  state.counters["clean_requests"] = clean->traffic.requests;
  state.counters["noisy_requests"] = noisy.traffic.requests;
  state.counters["clean_probes"] = clean->traffic.probes;
  state.counters["noisy_probes"] = noisy.traffic.probes;
  state.counters["clean_asked"] = double(clean->traffic.asked);
  state.counters["noisy_asked"] = double(noisy.traffic.asked);
  state.counters["noisy_checked"] = double(noisy.checked);
  state.counters["image"] = kImage;
  state.counters["garbled_reply_bytes"] = double(replyBytes);
  state.counters["reply_bursts_hit"] = replyBursts;
  state.counters["garbled_command_bytes"] = double(commandBytes);
  state.counters["command_bursts_hit"] = commandBursts;
  state.counters["stray_commands"] = stray;
  state.counters["exact"] = 1;
}

// Bursts of 30 ms every 400 ms and 100 ms every 1 s (goal: at most 2.5 times the clean line)
// and 20 ms every 200 ms (at most 3.5 times); each with one byte every 3 ms changed, every byte
// changed, and either of them on what the program sends as well.
const bool kNoisyRegistered = [] {
  const struct {
    int periodMs, burstMs;
    double goal;
  } bursts[] = {{400, 30, 2.5}, {1000, 100, 2.5}, {200, 20, 3.5}};
  const struct {
    vxsim::NoiseModel model;
    bool commands;
  } models[] = {{vxsim::NoiseModel::Spot, false},
                {vxsim::NoiseModel::Every, false},
                {vxsim::NoiseModel::Every, true},
                {vxsim::NoiseModel::Spot, true}};
  for (const auto& b : bursts)
    for (const auto& m : models) {
      const NoisyCase c{b.periodMs, b.burstMs, m.model, m.commands, b.goal};
      const std::string name = "BM_NoisyLine/" + std::to_string(b.burstMs) + "ms_per_" + std::to_string(b.periodMs) +
                               "ms/" + modelName(c);
      benchmark::RegisterBenchmark(name.c_str(), noisyLine, c)
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    }
  return true;
}();

// ------------------------------------------------------------------ firmware

void BM_FirmwareUpload64KiB(benchmark::State& state) {
  vxsim::Simulator sim;
  vxsim::Options options;
  options.startInBoot = true;  // the page phase is what is measured; no restart into it
  options.pace = true;
  options.restartQuietMs = 100;
  std::string path = sim.start(options);
  verdanix::TSerial port;
  if (!port.open(path, "baud=57600 parity=N data=8 stop=1")) {
    state.SkipWithError("cannot open the simulator's port");
    return;
  }
  verdanix::TVerdanix device(&port, "Verdanix-Boot", "1.3.1.6");
  std::string image(65536, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = char(i * 7 + 1);
  double limit = 0, rate = 0;
  int pages = 0;
  for (auto _ : state) {
    kw::TMStream stream;
    stream.write(image.data(), int(image.size()));
    stream.seek(0, 0);
    // From the first page's status to the last one's: the erase, the commit and the restart
    // into normal mode are not page traffic.
    Clock::time_point first, last;
    pages = 0;
    bool ok = device.uploadFirmware(
        [&](int) {
          last = Clock::now();
          if (pages++ == 0) first = last;
        },
        &stream);
    if (!ok || pages < 2) {
      state.SkipWithError("upload failed");
      return;
    }
    double lineSecondsPerPage = (2 + 258 + 2) / kBytesPerSecond;
    limit = 256 / lineSecondsPerPage;
    rate = (pages - 1) * 256 / seconds(first, last);
  }
  state.counters["payload_Bps"] = rate;
  state.counters["limit_Bps"] = limit;
  state.counters["of_limit_pct"] = 100.0 * rate / limit;
  std::fprintf(stderr, "64 KiB firmware upload: %.0f B/s = %.1f%% of the line's limit %.0f B/s (%d progress steps)\n",
               rate, 100.0 * rate / limit, limit, pages);
}
BENCHMARK(BM_FirmwareUpload64KiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
