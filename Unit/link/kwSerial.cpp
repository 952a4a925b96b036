#include "link/kwSerial.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/kwUtils.h"
#include "vxWait.h"

namespace verdanix {

namespace {
long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How long one look at the port lasts while something else (a stop event, the main thread's
// request queue) must be watched as well.
constexpr int kSlice = 10;

bool signalled(kw::THandle h) { return h != vx::kNoHandle && vx::isSignalled(h); }

// Runs the requests other threads queued for the main thread (nothing on other threads or
// without a synchroniser).
void serveRequests() {
  if (!kw::syncExecute) return;
  static kw::TEvent never;
  kw::waitForHandle(never.handle(), 0, vx::kNoHandle);
}
}  // namespace

int pollInput(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  long long deadline = ms < 0 ? 0 : nowMs() + ms;
  for (;;) {
    int left = ms < 0 ? -1 : int(std::max(0LL, deadline - nowMs()));
    int rc = ::poll(&p, 1, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return 2;
    }
    if (rc == 0) return 0;
    return (p.revents & POLLNVAL) ? 2 : 1;
  }
}

// ------------------------------------------------------------------ the I/O channel

TSerialIO::~TSerialIO() = default;

void TSerialIO::setHandle(int fd) {
  std::lock_guard guard(*this);
  fd_ = fd;
  op_ = Op::None;
  complete_ = false;
  result_ = 0;
  error_ = 0;
}

void TSerialIO::read(void* buffer, int count) {
  TLocker guard(*this);
  if (fd_ == -1) kw::throwError("TSerialIO::read -> The handle is invalid");
  if (count < 0 || (count > 0 && !buffer)) kw::throwError("TSerialIO::read -> ReadFile -> error: %d", EINVAL);
  op_ = Op::Read;
  buffer_ = static_cast<unsigned char*>(buffer);
  bytes_ = nullptr;
  count_ = count;
  done_ = 0;
  complete_ = false;
  error_ = 0;
  start_ = lastByte_ = nowMs();
}

void TSerialIO::write(const void* bytes, int count) {
  TLocker guard(*this);
  if (fd_ == -1) kw::throwError("TSerialIO::write -> The handle is invalid");
  if (count < 0 || (count > 0 && !bytes)) kw::throwError("TSerialIO::write -> WriteFile -> error: %d", EINVAL);
  op_ = Op::Write;
  bytes_ = static_cast<const unsigned char*>(bytes);
  buffer_ = nullptr;
  count_ = count;
  done_ = 0;
  complete_ = false;
  error_ = 0;
  start_ = lastByte_ = nowMs();
}

void TSerialIO::cancelIo() {
  TLocker guard(*this);
  if (fd_ == -1) return;
  if (op_ != Op::None) finish(ECANCELED);
}

int TSerialIO::size() {
  TLocker guard(*this);
  if (fd_ == -1) return 0;
  if (op_ != Op::None && !complete_) kw::throwError("TSerialIO::size -> GetOverlappedResult -> error: %d", EINPROGRESS);
  if (error_ != 0) kw::throwError("TSerialIO::size -> GetOverlappedResult -> error: %d", error_);
  return result_;
}

void TSerialIO::finish(int error) {
  error_ = error;
  result_ = done_;
  complete_ = true;
  op_ = Op::None;
}

int TSerialIO::wait(unsigned ms, kw::THandle extra) {
  bool reading;
  {
    TLocker guard(*this);
    if (complete_) return 1;
    if (fd_ == -1 || op_ == Op::None) return 2;
    reading = op_ == Op::Read;
  }
  return run(reading, ms, extra);
}

// The time the pending operation ends at: the total time-out from its start; for a read that
// has bytes, the gap time-out after the last one as well.
long long TSerialIO::limit(bool reading) const {
  if (!reading) return start_ + (long long)kWriteMultiplier * count_ + kWriteConstant;
  long long end = start_ + (long long)kReadMultiplier * count_ + kReadConstant;
  return done_ > 0 ? std::min(end, lastByte_ + kReadInterval) : end;
}

// Moves what the line has now, under the channel's lock. 1 when the operation completed (its
// bytes moved, its time ran out, or it failed), 2 when there is none, 0 to wait until `until`.
int TSerialIO::advance(bool reading, bool hungUp, long long& until) {
  TLocker guard(*this);
  if (op_ == Op::None) return complete_ ? 1 : 2;
  for (;;) {
    until = limit(reading);
    if (done_ >= count_ || nowMs() >= until) {
      finish(0);
      return 1;
    }
    ssize_t n = reading ? ::read(fd_, buffer_ + done_, size_t(count_ - done_))
                        : ::write(fd_, bytes_ + done_, size_t(count_ - done_));
    if (n > 0) {
      done_ += int(n);
      if (reading) lastByte_ = nowMs();
      continue;
    }
    // A raw line without data reads 0 bytes; after a hang-up it reads 0 or fails.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      finish(errno);
      return 1;
    }
    if (!hungUp) return 0;
    finish(EIO);
    return 1;
  }
}

// Carries out the pending operation under the port's time-outs. The channel's lock is held
// between system calls only, never across a poll.
int TSerialIO::run(bool reading, unsigned ms, kw::THandle extra) {
  const long long waitEnd = ms == kw::INFINITE ? -1 : nowMs() + (long long)ms;
  bool hungUp = false;
  for (;;) {
    long long until = 0;
    if (int r = advance(reading, hungUp, until); r != 0) return r;
    if (signalled(extra)) return 4;
    const long long end = waitEnd >= 0 ? std::min(until, waitEnd) : until;
    long long left = std::max(0LL, end - nowMs());
    if (extra != vx::kNoHandle) left = std::min<long long>(left, kSlice);
    pollfd p{fd_, short(reading ? POLLIN : POLLOUT), 0};
    int rc = ::poll(&p, 1, int(left));
    if (rc < 0 && errno != EINTR) {
      TLocker guard(*this);
      finish(errno);
      return 1;
    }
    if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) hungUp = true;
    if (waitEnd >= 0 && nowMs() >= waitEnd && waitEnd < until) return 0;
  }
}

// ------------------------------------------------------------------ line settings

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}

bool toInt(const std::string& s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::atoi(s.c_str());
  return true;
}

bool onOff(const std::string& v, bool& out) {
  if (v == "on") out = true;
  else if (v == "off") out = false;
  else return false;
  return true;
}

speed_t speedOf(int baud) {
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

bool parseShortForm(const std::string& text, TLineSetting& s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      parts.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  parts.push_back(cur);
  if (parts.size() < 1 || parts.size() > 4) return false;
  if (!toInt(parts[0], s.baud)) return false;
  if (parts.size() > 1) {
    if (parts[1].size() != 1) return false;
    s.parity = char(std::toupper((unsigned char)parts[1][0]));
  }
  if (parts.size() > 2 && !toInt(parts[2], s.data)) return false;
  if (parts.size() > 3 && !toInt(parts[3], s.stop)) return false;
  return true;
}
}  // namespace

namespace {
// The long form's keys, each with its value's reader.
using TValueReader = bool (*)(const std::string& value, TLineSetting& s);
bool readParity(const std::string& v, TLineSetting& s) {
  if (v.size() != 1) return false;
  s.parity = char(std::toupper((unsigned char)v[0]));
  return true;
}
bool ignoredSwitch(const std::string& v, TLineSetting&) {
  bool ignored;
  return onOff(v, ignored);
}
struct TKey {
  const char* name;
  TValueReader read;
};
const TKey kKeys[] = {
    {"baud", [](const std::string& v, TLineSetting& s) { return toInt(v, s.baud); }},
    {"parity", readParity},
    {"data", [](const std::string& v, TLineSetting& s) { return toInt(v, s.data); }},
    {"stop", [](const std::string& v, TLineSetting& s) { return toInt(v, s.stop); }},
    {"dtr", [](const std::string& v, TLineSetting& s) { return onOff(v, s.dtr) || v == "hs"; }},
    {"rts", [](const std::string& v, TLineSetting& s) { return onOff(v, s.rts) || v == "hs" || v == "tg"; }},
    {"xon", [](const std::string& v, TLineSetting& s) { return onOff(v, s.xon); }},
    {"to", ignoredSwitch},
    {"odsr", ignoredSwitch},
    {"octs", ignoredSwitch},
    {"idsr", ignoredSwitch},
};

bool parseLongForm(const std::string& text, TLineSetting& s) {
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == word.size()) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    const TKey* k = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const TKey& c) { return key == c.name; });
    if (k == std::end(kKeys) || !k->read(value, s)) return false;
  }
  return true;
}

bool isValid(const TLineSetting& s) {
  return speedOf(s.baud) != B0 && s.parity != 0 && std::string("NEOMS").find(s.parity) != std::string::npos &&
         s.data >= 5 && s.data <= 8 && (s.stop == 1 || s.stop == 2);
}
}  // namespace

bool parseLineSetting(const std::string& text, TLineSetting& setting) {
  TLineSetting s;
  const std::string t = lower(text);
  const bool parsed = t.find('=') == std::string::npos ? parseShortForm(t, s) : parseLongForm(t, s);
  if (!parsed || !isValid(s)) return false;
  setting = s;
  return true;
}

namespace {
bool applyLineSetting(int fd, const TLineSetting& s) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag |= sizes[s.data - 5];
  switch (s.parity) {
    case 'E': tio.c_cflag |= PARENB; break;
    case 'O': tio.c_cflag |= PARENB | PARODD; break;
    case 'M': tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': tio.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.parity != 'N') tio.c_iflag |= INPCK;
  if (s.stop == 2) tio.c_cflag |= CSTOPB;
  if (s.xon) tio.c_iflag |= IXON | IXOFF;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t sp = speedOf(s.baud);
  if (::cfsetispeed(&tio, sp) != 0 || ::cfsetospeed(&tio, sp) != 0) return false;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  // Modem lines; a pseudo-terminal has none, which is fine.
  int bits = TIOCM_DTR;
  ::ioctl(fd, s.dtr ? TIOCMBIS : TIOCMBIC, &bits);
  bits = TIOCM_RTS;
  ::ioctl(fd, s.rts ? TIOCMBIS : TIOCMBIC, &bits);
  return true;
}
}  // namespace

// ------------------------------------------------------------------ the driver's latency

namespace {
int systemIoctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
}  // namespace

TSerialIoctl serialIoctl = systemIoctl;

bool setLowLatency(int fd) {
  serial_struct info{};
  if (serialIoctl(fd, TIOCGSERIAL, &info) != 0) return false;
  if (info.flags & ASYNC_LOW_LATENCY) return true;
  info.flags |= ASYNC_LOW_LATENCY;
  return serialIoctl(fd, TIOCSSERIAL, &info) == 0;
}

// ------------------------------------------------------------------ names and errors

std::string portDevicePath(const std::string& name) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n = n.substr(4);
  if (n.size() >= 4 && n.size() <= 6 && lower(n.substr(0, 3)) == "com") {
    int number = 0;
    if (toInt(n.substr(3), number) && number >= 1 && number <= 256 && n[3] != '0')
      return "/dev/ttyS" + std::to_string(number - 1);
  }
  return name;
}

std::string describeOpenError(const std::string& path, int error) {
  std::string text = path + ": " + std::strerror(error);
  if (error == EACCES || error == EPERM) {
    struct stat st {};
    std::string groupName;
    if (::stat(path.c_str(), &st) == 0) {
      if (struct group* g = ::getgrgid(st.st_gid)) groupName = g->gr_name;
      else groupName = std::to_string(st.st_gid);
    }
    text += groupName.empty() ? " (the user needs read and write access to the port)"
                          : " (the user must be a member of the group \"" + groupName +
                                "\" that owns the port; log in again after joining it)";
  } else if (error == EWOULDBLOCK || error == EBUSY) {
    text = path + ": the port is in use by another program";
  }
  return text;
}

// ------------------------------------------------------------------ the port

TSerial::TSerial() = default;

TSerial::~TSerial() { close(); }

bool TSerial::open(const std::string& path, const std::string& lineSetting) {
  close();
  std::string node = portDevicePath(path);
  int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Nobody else may use the port while it is ours: an advisory lock that every careful
    // program honours, and the terminal's own exclusive mode against plain opens.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK ? EBUSY : errno;
      ::close(fd);
      fd = -1;
    } else if (!::isatty(fd)) {
      error = ENOTTY;
      ::close(fd);
      fd = -1;
    } else {
      ::ioctl(fd, TIOCEXCL);
    }
  }
  if (fd < 0) {
    lastError_ = describeOpenError(node, error);
    lastRefused_ = error == EACCES || error == EPERM;
    kw::logPrint("TSerial::open(%s) -> Error: %d\n", path.c_str(), error);
    if (error == EACCES || error == EPERM || error == EBUSY)
      kw::logPrint("TSerial::open -> %s\n", lastError_.c_str());
    return false;
  }
  fd_ = fd;
  io_.setHandle(fd);
  purge();
  TLineSetting setting;
  if (!parseLineSetting(lineSetting, setting) || !applyLineSetting(fd, setting)) {
    lastError_ = node + ": the line setting \"" + lineSetting + "\" does not apply";
    close();
    return false;
  }
  // Where the driver refuses (a pseudo-terminal, an on-board port) the line works as it is.
  if (setLowLatency(fd)) kw::logPrint("TSerial::open(%s) -> low-latency mode\n", path.c_str());
  lastError_.clear();
  lastRefused_ = false;
  path_ = path;
  setting_ = lineSetting;
  return true;
}

bool TSerial::reopen() {
  if (path_.empty() || setting_.empty()) return false;
  std::string path = path_, setting = setting_;
  return open(path, setting);
}

void TSerial::close() {
  if (fd_ == -1) return;
  // Let the last command leave the line (a command right before a restart of the far end),
  // then drop whatever is still stuck so that closing never blocks. Output is flushed only
  // when some is left: a pseudo-terminal reports an empty queue while it still hands the
  // last bytes on, and flushing it then throws the command away.
  bool drained = false;
  for (int i = 0; i < 100; ++i) {
    int pending = 0;
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0) break;
    if (pending <= 0) {
      drained = true;
      break;
    }
    ::poll(nullptr, 0, 2);
  }
  purge();
  if (!drained) ::tcflush(fd_, TCOFLUSH);
  ::ioctl(fd_, TIOCNXCL);
  if (::close(fd_) != 0) kw::logPrint("TSerial::close -> Error:%d\n", errno);
  fd_ = -1;
  io_.setHandle(-1);
}

int TSerial::send(const void* bytes, int count) {
  try {
    io_.write(bytes, count);
    if (io_.wait(kw::INFINITE, vx::kNoHandle) == 1) return io_.size();
  } catch (...) {
  }
  return -1;
}

int TSerial::receive(void* buffer, int count) {
  try {
    io_.read(buffer, count);
    if (io_.wait(kw::INFINITE, vx::kNoHandle) == 1) return io_.size();
  } catch (...) {
  }
  return -1;
}

void TSerial::purge() {
  if (fd_ == -1) return;
  try {
    io_.cancelIo();
  } catch (...) {
  }
  // Only what came in is dropped: a command that was sent (the acknowledgement after a block)
  // must still reach the instrument.
  ::tcflush(fd_, TCIFLUSH);
}

int TSerial::inQueue() {
  if (fd_ == -1) return -1;
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return -1;
  if (n == 0) {
    // A port whose other end is gone reports an empty queue; tell it apart.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
  }
  return n;
}

bool TSerial::waitInput(int ms, kw::THandle stop, int minBytes, bool serve) {
  if (minBytes < 1) minBytes = 1;
  long long deadline = ms < 0 ? -1 : nowMs() + ms;
  for (;;) {
    int n = inQueue();
    if (n < 0) return false;
    if (n >= minBytes) return true;
    if (signalled(stop)) return false;
    long long left = deadline < 0 ? kSlice : deadline - nowMs();
    if (left <= 0) return false;
    bool slice = serve || stop != vx::kNoHandle;
    int step = int(slice ? std::min<long long>(left, kSlice) : left);
    if (n == 0) {
      if (pollInput(fd_, step) == 2) return false;
    } else {
      // Part of what is awaited is there; the descriptor stays readable, so look again soon.
      ::poll(nullptr, 0, std::min(step, 2));
    }
    if (serve) serveRequests();
  }
}

void TSerial::lock() {
  userLock_.lock();
  kw::logPrint("TSerial.lock\n");
}

void TSerial::ulock() {
  kw::logPrint("TSerial.ulock\n");
  userLock_.unlock();
}

}  // namespace verdanix
