#include "vxPty.h"

#include "CapturedLog.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/kwUtils.h"

namespace vxtest {

Pty::Pty() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  path_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void Pty::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else {
      pollfd p{master_, POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) throw std::runtime_error("pty write stalled");
    }
  }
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
  if (master_ >= 0) ::close(master_);
  master_ = -1;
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
