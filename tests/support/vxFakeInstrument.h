#pragma once
// A scripted far end on a pseudo-terminal for protocol tests: it frames the program's
// commands (two letters; "MR", "DI", "GP", "DS" and "RP" up to a zero byte; "PW" plus 258
// bytes), records them and writes what the handler returns.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vxPty.h"

namespace vxtest {

class FakeInstrument {
public:
  // Gets one complete command (a text command with its zero byte) and returns the reply bytes.
  using Handler = std::function<std::string(const std::string& command)>;
  explicit FakeInstrument(Handler handler);
  ~FakeInstrument();

  const std::string& path() const { return pty_.path(); }
  Pty& pty() { return pty_; }
  std::vector<std::string> transcript();
  // Waits until the transcript holds at least n entries (false when it does not within 10 s).
  bool waitForTranscript(size_t n);
  // The commands without the "OK" acknowledgements the program sends after each block.
  std::vector<std::string> commands();
  // Hangs the line up (closes the master) after the handler returns for the current command.
  void hangUpAfterReply() { hangUp_ = true; }

  static std::string text(const std::string& s) { return s + std::string(1, '\0'); }
  // A memory block as the instrument sends it: the bytes and their checksum.
  static std::string block(const std::string& bytes, int checksumError = 0);
  // A calibration-table entry as "CT" gives it: its id, five texts (plant, part, unit, source,
  // version), data type 2 and four numbers.
  static std::string tableEntry(unsigned char id, const std::vector<std::string>& texts, float k0);
  static std::string tableEntry(unsigned char id, const char* plant, float k0) {
    return tableEntry(id, {plant, "Leaf", "N", "Src", "1.0"}, k0);
  }

private:
  void run();
  Pty pty_;
  Handler handler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> transcript_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> hangUp_{false};  // set from any thread, read by the far end's own
  std::thread thread_;
};

}  // namespace vxtest
