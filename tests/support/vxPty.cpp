#include "vxPty.h"

#include "CapturedLog.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/kwUtils.h"

namespace vxtest {

// Both sides are opened with open(), not openpty(): a thread sanitizer then orders what one
// thread writes to the line before what another reads from it, as it does for files, so that
// what a test sets before a command is seen by the far end that answers it.
Pty::Pty() {
  int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[256] = {};
  if (::ptsname_r(master, name, sizeof name) != 0 || (slave_ = ::open(name, O_RDWR | O_NOCTTY)) < 0) {
    ::close(master);
    throw std::runtime_error("no pseudo-terminal");
  }
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  master_ = master;
  path_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool Pty::write(const std::string& bytes) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard g(writeMutex_);
  size_t done = 0;
  Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
  while (done < bytes.size()) {
    int master = master_;
    if (master < 0) return false;  // hung up
    ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      giveUp = Clock::now() + std::chrono::seconds(2);
      continue;
    }
    if (n < 0 && errno == EBADF) return false;
    if (Clock::now() >= giveUp) return false;
    // No room, or the program's side is closed for a moment (between its close and reopen,
    // which no event on this side shows): wait for room, or look again shortly.
    pollfd p{master, POLLOUT, 0};
    int r = ::poll(&p, 1, 10);
    if (r > 0 && (p.revents & POLLNVAL)) return false;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Pty::read(int ms, size_t max) {
  std::string out;
  int wait = ms;
  while (out.size() < max) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0 || !(p.revents & POLLIN)) break;
    char buf[4096];
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, max - out.size()));
    if (n <= 0) break;
    out.append(buf, size_t(n));
    wait = 50;
  }
  return out;
}

std::string Pty::readExactly(size_t n, int ms) {
  std::string out;
  while (out.size() < n) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) break;
    char buf[4096];
    ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

void Pty::hangUp() {
  std::lock_guard g(writeMutex_);
  int master = master_.exchange(-1);
  if (master >= 0) ::close(master);
}

int Pty::baud() const {
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) return 0;
  switch (::cfgetospeed(&tio)) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

LogCapture::LogCapture() {
  std::string tmplText = vxtest::tempPattern("vxlog");
  char* tmpl = tmplText.data();
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  path_ = tmpl;
  kw::openLogFile(path_.c_str());
}

LogCapture::~LogCapture() {
  kw::closeLogFile();
  std::remove(path_.c_str());
}

std::string LogCapture::text() const {
  kw::flushLog();
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str(), out;
  for (size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
  return out;
}

size_t LogCapture::count(const std::string& s) const {
  std::string t = text();
  size_t n = 0;
  for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + s.size())) ++n;
  return n;
}

}  // namespace vxtest
