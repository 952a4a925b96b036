#include "vxLog.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "vxClock.h"
#include "vxPaths.h"
#include "version.h"

namespace kw {

namespace {
constexpr size_t kMessageSize = 4096;

// The log is kept in the process and written in large pieces: a write when a piece is full,
// at every error, when asked (the end of a user command), when the log closes or the process
// ends, and by a flusher thread at least once a second, so a crash loses at most a second.
// The file's bytes are the same as with a write per line. SIGTERM, SIGINT and SIGHUP write
// what is pending before they end the process.
constexpr size_t kLogPiece = 64 * 1024;
std::mutex logMutex;  // the pending text, the file and the flusher's state
std::atomic<std::FILE*> logFile{nullptr};  // changed under the lock, read also without it
std::string pending;  // text with its CR LF line ends, not yet written
std::condition_variable flusherWake;
std::thread* flusher = nullptr;  // never destroyed in a forked child, which has no thread
pid_t flusherPid = 0;
// Each flusher runs while the generation it was started in is the current one: a flusher
// started after a stop never keeps the stopped one running.
unsigned flusherGeneration = 0;

// What a signal handler may look at. A thread that changes the pending text or the file
// holds logBusy besides the lock; a handler that finds it free takes it and writes the
// pending text itself, one that finds it held leaves the signal to the holder, which takes
// it when it lets go (a second signal of the kind ends the process at once).
std::atomic<bool> logBusy{false};
std::atomic<int> logFd{-1};       // the log file's descriptor while the log is a file
std::atomic<pid_t> logPid{0};     // the process whose log is pending (not a forked child)
std::atomic<int> deferredSignal{0};
constexpr int kFlushSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Ends the process by the signal's default action. Async-signal-safe.
[[noreturn]] void dieBy(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

std::atomic<bool> signalFlushing{false};

// Writes the pending text with plain writes; the caller holds logBusy. Async-signal-safe.
void writePendingForSignal() {
  signalFlushing.store(true);
  const int fd = logFd.load();
  if (fd < 0 || logPid.load() != ::getpid()) return;
  const char* p = pending.data();
  size_t left = pending.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void onFlushSignal(int signal) {
  const int savedErrno = errno;
  int expected = 0;
  if (!deferredSignal.compare_exchange_strong(expected, signal)) {
    // A second signal: while another thread writes the log for the first one, that one ends
    // the process; while the first waits for the log, this one ends it at once.
    if (signalFlushing.load()) {
      errno = savedErrno;
      return;
    }
    dieBy(signal);
  }
  bool free = false;
  if (logBusy.compare_exchange_strong(free, true)) {
    writePendingForSignal();
    dieBy(signal);
  }
  errno = savedErrno;  // the thread that holds the log takes the signal when it lets go
}

// Installed once, for the signals whose action is still the default (a signal the program
// was started to ignore, as SIGHUP under nohup, stays ignored).
void installFlushSignals() {
  for (int signal : kFlushSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onFlushSignal;
    sigemptyset(&action.sa_mask);
    for (int other : kFlushSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

// Held while the pending text or the file changes (inside the lock).
class TLogBusy {
public:
  TLogBusy() {
    bool free = false;
    // Only a signal handler that is ending the process holds it outside the lock.
    while (!logBusy.compare_exchange_weak(free, true)) {
      free = false;
      std::this_thread::yield();
    }
  }
  ~TLogBusy() {
    logBusy.store(false);
    if (const int signal = deferredSignal.load()) {
      bool free = false;
      if (logBusy.compare_exchange_strong(free, true)) {
        writePendingForSignal();
        dieBy(signal);
      }
    }
  }
  TLogBusy(const TLogBusy&) = delete;
  TLogBusy& operator=(const TLogBusy&) = delete;
};

void writePendingLocked() {
  std::FILE* f = logFile.load();
  if (!f || f == stdout || pending.empty()) return;
  TLogBusy busy;
  std::fwrite(pending.data(), 1, pending.size(), f);
  std::fflush(f);
  pending.clear();
}

void flusherLoop(unsigned generation) {
  std::unique_lock<std::mutex> lock(logMutex);
  while (flusherGeneration == generation) {
    flusherWake.wait_for(lock, std::chrono::seconds(1), [generation] { return flusherGeneration != generation; });
    writePendingLocked();
  }
}

void stopFlusher() {
  std::thread* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!flusher || flusherPid != ::getpid()) return;
    ++flusherGeneration;
    t = flusher;
    flusher = nullptr;
  }
  flusherWake.notify_all();
  t->join();
  delete t;
}

void startFlusher() {
  static const bool atExit = [] {
    std::atexit([] {
      stopFlusher();
      std::lock_guard<std::mutex> lock(logMutex);
      writePendingLocked();
    });
    // A fork never copies the log's lock in the middle of a write (the child has no flusher).
    ::pthread_atfork([] { logMutex.lock(); }, [] { logMutex.unlock(); }, [] { logMutex.unlock(); });
    installFlushSignals();
    return true;
  }();
  (void)atExit;
  std::lock_guard<std::mutex> lock(logMutex);
  if (flusher && flusherPid == ::getpid()) return;
  flusherPid = ::getpid();
  flusher = new std::thread(flusherLoop, flusherGeneration);
}

// Adds text to the log, turning each line feed into CR LF (the log is the one text-mode
// file); standard output gets the text as it is, at once.
void writeLogLocked(const char* text, size_t length) {
  std::FILE* f = logFile.load();
  if (!f) return;
  if (f == stdout) {
    std::fwrite(text, 1, length, f);
    std::fflush(f);
    return;
  }
  {
    TLogBusy busy;
    const char* end = text + length;
    for (const char* p = text; p < end;) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) {
        pending.append(p, end);
        break;
      }
      pending.append(p, lf).append("\r\n");
      p = lf + 1;
    }
  }
  if (pending.size() >= kLogPiece) writePendingLocked();
}
}  // namespace

std::FILE* logTarget() { return logFile.load(); }

void flushLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  writePendingLocked();
}

int openLogFile(const char* path) {
  {
    std::lock_guard<std::mutex> lock(logMutex);
    if (path) {
      std::FILE* f = std::fopen(path, "w");
      if (!f) return 0;
      std::FILE* old = logFile.load();
      if (old && old != stdout) writePendingLocked();
      TLogBusy busy;
      if (old && old != stdout) std::fclose(old);
      pending.clear();
      logFile.store(f);
      logFd.store(::fileno(f));
      logPid.store(::getpid());
    }
    std::FILE* f = logFile.load();
    if (!f) return 0;
    // asctime form with a two-digit day of the month, from the program's clock.
    vx::TDateTimeFields local = vx::currentClock().localNow();
    std::int64_t days = vx::daysFromCivil(local.year, local.month, local.day);
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    int month = local.month >= 1 && local.month <= 12 ? local.month - 1 : 0;
    static const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char created[64];
    std::snprintf(created, sizeof created, "%s %s %02d %02d:%02d:%02d %d\n", dayNames[weekday],
                  months[month], local.day, local.hour, local.minute, local.second, local.year);
    std::string header = std::string("LogFile created: ") + created;
    TFileInfo info;
    header += "Program: " + vx::programFileName() + "    Version: " + info.getString("FileVersion") + "\n";
    if (f == stdout) {
      // Standard output (after a close) gets the header's CR LF line ends as well.
      for (char c : header) {
        if (c == '\n') std::fputc('\r', f);
        std::fputc(c, f);
      }
      std::fflush(f);
      return 1;
    }
    writeLogLocked(header.data(), header.size());
    writePendingLocked();
  }
  startFlusher();
  return 1;
}

int closeLogFile() {
  stopFlusher();
  std::lock_guard<std::mutex> lock(logMutex);
  std::FILE* f = logFile.load();
  if (!f || f == stdout) return 0;
  writePendingLocked();
  TLogBusy busy;
  std::fputs("LogFile terminated", f);
  logFd.store(-1);
  logFile.store(stdout);
  return std::fclose(f);
}

void logPrint(const char* format, ...) {
  if (!logFile.load(std::memory_order_relaxed)) return;  // checked again under the lock
  char stackBuf[1024];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, args);
  va_end(args);
  if (n < 0) { va_end(copy); return; }
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    va_end(copy);
    std::lock_guard<std::mutex> lock(logMutex);
    writeLogLocked(stackBuf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(logMutex);
  writeLogLocked(big.c_str(), static_cast<size_t>(n));
}

namespace {
// Formats an error's message into `buffer` and writes it, with `detail` behind it, to the log at
// once.
__attribute__((format(printf, 3, 0))) void logError(char* buffer, size_t size, const char* format, va_list args,
                                                    const std::string& detail) {
  if (std::vsnprintf(buffer, size, format, args) < 0) buffer[0] = '\0';
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logFile.load()) return;
  writeLogLocked(buffer, std::strlen(buffer));
  if (!detail.empty()) writeLogLocked(detail.data(), detail.size());
  writeLogLocked("\n", 1);
  writePendingLocked();
}
}  // namespace

void throwError(const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  logError(buffer, sizeof buffer, format, args, "");
  va_end(args);
  throw Exception(buffer);
}

void throwFileError(const std::string& path, int error, bool writing, bool hadFile, bool oldKept,
                    const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  logError(buffer, sizeof buffer, format, args, error != 0 ? std::string(" (") + std::strerror(error) + ")" : "");
  va_end(args);
  throw FileError(buffer, path, error, writing, hadFile, oldKept);
}

TFileInfo::TFileInfo() {
  // The build configures the version; the translation is US English, Windows-1252.
  hasBlock_ = true;
  translation_ = "040904E4";
}

TFileInfo::~TFileInfo() = default;

std::string TFileInfo::translation() const { return hasBlock_ ? translation_ : std::string(); }

std::string TFileInfo::getString(const char* key) const {
  if (!hasBlock_) return {};
  std::string k = key ? key : "";
  if (k == "FileVersion" || k == "ProductVersion") return VERDANIX_FILE_VERSION;
  if (k == "ProductName" || k == "InternalName") return VERDANIX_PROGRAM_NAME;
  return {};
}

}  // namespace kw
