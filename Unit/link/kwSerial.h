#pragma once
// The serial port: a raw termios line with the instrument's read and write time-outs, an
// I/O channel that starts an operation and completes it in `wait`, and the user lock that a
// caller holds for a whole exchange with the instrument.
#include <mutex>
#include <string>

#include "core/kwBase.h"
#include "core/kwSync.h"

namespace verdanix {

// Holds a lock for the lifetime of the guard.
class TLocker {
public:
  explicit TLocker(kw::TCritical& lock) : lock_(lock) { lock_.lock(); }
  virtual ~TLocker() { lock_.unlock(); }
  TLocker(const TLocker&) = delete;
  TLocker& operator=(const TLocker&) = delete;

private:
  kw::TCritical& lock_;
};

// Polls a descriptor for input: 1 readable, 0 time-out (ms < 0 waits for ever), 2 failure.
int pollInput(int fd, int ms);

// The I/O channel on one port descriptor. `read` and `write` only record the operation; `wait`
// carries it out under the port's time-outs and signals its completion; `size` gives the byte
// count of the last completed operation. The channel never closes the descriptor.
class TSerialIO : public kw::TASyncIo {
public:
  TSerialIO() = default;
  // 1 when the operation completed, 4 when `extra` (a waitable handle, -1 for none) was
  // signalled first, 0 when ms passed first, 2 on any other outcome.
  int wait(unsigned ms, kw::THandle extra) override;
  ~TSerialIO() override;
  void read(void* buffer, int count) override;
  void write(const void* bytes, int count) override;
  void cancelIo() override;
  int size() override;
  void setHandle(int fd);
  int handle() const { return fd_; }

  // The port's time-outs (milliseconds): gap after the last byte, per byte and fixed.
  static constexpr int kReadInterval = 500;
  static constexpr int kReadMultiplier = 10;
  static constexpr int kReadConstant = 1000;
  static constexpr int kWriteMultiplier = 10;
  static constexpr int kWriteConstant = 1000;

private:
  enum class Op { None, Read, Write };
  int fd_ = -1;
  Op op_ = Op::None;
  unsigned char* buffer_ = nullptr;
  const unsigned char* bytes_ = nullptr;
  int count_ = 0;
  int done_ = 0;       // bytes moved by the pending operation so far
  long long start_ = 0;     // when the operation began (ms, monotonic)
  long long lastByte_ = 0;  // when the last byte came (ms, monotonic)
  bool complete_ = false;
  int error_ = 0;      // errno of a failed operation, 0 when it went well
  int result_ = 0;     // byte count of the last completed operation

  int run(bool reading, unsigned ms, kw::THandle extra);
  int advance(bool reading, bool hungUp, long long& until);
  long long limit(bool reading) const;
  void finish(int error);
};

// The serial port.
class TSerial : public virtual kw::TBase {
public:
  TSerial();
  ~TSerial() override;

  bool open(const std::string& path, const std::string& lineSetting);
  bool reopen();
  void close();
  int send(const void* bytes, int count);
  int receive(void* buffer, int count);
  void purge();
  int inQueue();
  void lock();
  void ulock();
  bool isOpen() const { return fd_ != -1; }

  // Waits up to `ms` until at least `minBytes` bytes wait in the input queue; true when they
  // do. It returns as soon as they arrive, at once on a closed or lost port, and when `stop`
  // (a waitable handle, -1 for none) is signalled. With `serve` the main thread keeps running
  // the requests that other threads queued for it meanwhile.
  bool waitInput(int ms, kw::THandle stop = -1, int minBytes = 1, bool serve = true);
  // The descriptor to poll for input (-1 while closed).
  int handleForWait() const { return fd_; }

  const std::string& path() const { return path_; }
  const std::string& lineSetting() const { return setting_; }
  // The reason of the last failed open, for the user ("" after a successful one).
  const std::string& lastError() const { return lastError_; }
  // The last failed open was refused for lack of access rights.
  bool lastOpenRefused() const { return lastRefused_; }
  kw::TCritical& userLock() { return userLock_; }

private:
  TSerialIO io_;
  int fd_ = -1;
  kw::TCritical userLock_;
  std::string path_;
  std::string setting_;
  std::string lastError_;
  bool lastRefused_ = false;
};

// A line setting in the form "baud=57600 parity=N data=8 stop=1" (also the short form
// "57600,n,8,1"). Keys are case-insensitive; missing keys keep 9600, N, 8, 1.
struct TLineSetting {
  int baud = 9600;
  char parity = 'N';  // N, E, O, M or S
  int data = 8;       // 5 to 8
  int stop = 1;       // 1 or 2
  bool dtr = true;
  bool rts = true;
  bool xon = false;
};
bool parseLineSetting(const std::string& text, TLineSetting& setting);

// Asks the serial driver for its low-latency mode (a USB adapter then hands each byte on within
// a millisecond, not after its latency timer); true when the driver runs in it. Drivers that do
// not know the request (a pseudo-terminal) refuse it, which is harmless.
bool setLowLatency(int fd);
// The driver requests beyond termios go through this (tests look at what is asked).
using TSerialIoctl = int (*)(int fd, unsigned long request, void* argument);
extern TSerialIoctl serialIoctl;

// The device node that a port name opens: "COMn" and "\\.\COMn" (n from 1 to 256, any case)
// open /dev/ttyS(n-1); every other name is a path and opens as it stands.
std::string portDevicePath(const std::string& name);

// The text that tells the user why a port did not open (errno from open or lock).
std::string describeOpenError(const std::string& path, int error);

}  // namespace verdanix
