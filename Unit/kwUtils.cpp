#include "kwUtils.h"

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

void throwError(const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  {
    std::lock_guard<std::mutex> lock(logMutex);
    if (logFile.load()) {
      writeLogLocked(buffer, std::strlen(buffer));
      writeLogLocked("\n", 1);
      writePendingLocked();
    }
  }
  throw Exception(buffer);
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

std::string printableText(const std::string& text, size_t maxChars) {
  // What each byte shows as.
  std::vector<std::string> shown;
  shown.reserve(text.size());
  size_t total = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool undefined = c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    if (c < 0x20 || c == 0x7F || undefined) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown.emplace_back(escape);
    } else {
      shown.emplace_back(1, ch);
    }
    total += shown.back().size();
  }
  std::string out;
  if (total <= maxChars) {
    for (const std::string& s : shown) out += s;
    return out;
  }
  const std::string dots = "...";
  const size_t room = maxChars > dots.size() ? maxChars - dots.size() : 0;
  size_t head = 0, headChars = 0;
  while (head < shown.size() && headChars + shown[head].size() <= (room + 1) / 2) headChars += shown[head++].size();
  size_t tail = shown.size(), tailChars = 0;
  while (tail > head && tailChars + shown[tail - 1].size() <= room - headChars) tailChars += shown[--tail].size();
  for (size_t i = 0; i < head; ++i) out += shown[i];
  out += dots;
  for (size_t i = tail; i < shown.size(); ++i) out += shown[i];
  return out;
}

bool sameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isDelimiter(char c, const char* delimiters) {
  if (c == '\0') return true;
  return std::strchr(delimiters, c) != nullptr;
}

std::string getToken(const char* text, int n, const char* delimiters) {
  if (!text) return {};
  size_t len = std::strlen(text);
  size_t pos = 0;
  int counter = 0;
  while (counter < n && pos <= len) {
    if (isDelimiter(text[pos], delimiters)) {
      ++pos;
    } else {
      ++counter;
      if (counter < n)
        while (pos < len && !isDelimiter(text[pos], delimiters)) ++pos;
    }
  }
  if (counter != n || pos > len) return {};
  size_t end = pos;
  while (end < len && !isDelimiter(text[end], delimiters)) ++end;
  return std::string(text + pos, end - pos);
}

std::string intToString(int value) { return std::to_string(value); }

std::string floatToString(float value) {
  std::string s = formatGeneral(value);
  if (value == value && s.find('.') == std::string::npos && s.find("INF") == std::string::npos) s += ".0";
  return s;
}

std::string formatGeneral(double d) {
  if (d != d) return "NAN";
  if (d == 1.0 / 0.0) return "INF";
  if (d == -1.0 / 0.0) return "-INF";
  char buf[64];
  // 15 significant digits; fixed for up to 15 integer digits down to 0.00001, else scientific.
  std::snprintf(buf, sizeof buf, "%.14E", d);
  std::string sci = buf;
  auto e = sci.find('E');
  int exp10 = std::atoi(sci.c_str() + e + 1);
  auto stripZeros = [](std::string t) {
    if (t.find('.') != std::string::npos) {
      while (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '.') t.pop_back();
    }
    return t;
  };
  std::string s;
  if (d == 0.0 || (exp10 >= -5 && exp10 < 15)) {
    std::snprintf(buf, sizeof buf, "%.*f", d == 0.0 ? 0 : 14 - exp10, d);
    s = stripZeros(buf);
  } else {
    s = stripZeros(sci.substr(0, e)) + "E" + (exp10 < 0 ? "-" : "") + std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return s;
}

bool strToBool(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text == "TRUE" || text == "YES";
}

void upperCase(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

bool hasChar(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

void formatString(std::string& destination, const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  destination.assign(n < 0 ? "" : buffer);
}

TPoint centerPoint(const TRect& rect, int width, int height) {
  return TPoint{rect.Left + (rect.Right - rect.Left - width) / 2,
                rect.Top + (rect.Bottom - rect.Top - height) / 2};
}

void shrinkRect(TRect& rect) {
  rect.Left += 1;
  rect.Top += 1;
  rect.Right -= 1;
  rect.Bottom -= 1;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int parseNumber(const std::string& text, int& position) {
  int value = 0;
  while (position >= 0 && static_cast<size_t>(position) < text.size() && isDigit(text[position])) {
    value = static_cast<int>(static_cast<unsigned>(value) * 10u + static_cast<unsigned>(text[position] - '0'));
    ++position;
  }
  return value;
}

}  // namespace kw
