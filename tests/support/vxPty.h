#pragma once
// Test helpers for the serial line: a pseudo-terminal whose master side plays the far end,
// and a capture of the program's log.
#include <atomic>
#include <mutex>
#include <string>

namespace vxtest {

class Pty {
public:
  Pty();   // raw slave, kept open for the pty's whole life
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  // Writes all of `bytes`, waiting while the program's side takes none (closed between a close
  // and a reopen, or full); false when the line is hung up or nothing went for 2 s (what is
  // left is dropped).
  bool write(const std::string& bytes);
  // Reads what the program sent, waiting up to `ms` for the first byte and then taking
  // everything that follows without a pause of more than 50 ms, up to `max` bytes.
  std::string read(int ms = 2000, size_t max = 65536);
  // Reads exactly n bytes (fewer when nothing comes within `ms`).
  std::string readExactly(size_t n, int ms = 3000);
  // Closes the master: the program's side sees the line hang up. Writes after it are dropped.
  void hangUp();
  // The speed the program set on the line (as a number of baud), 0 when unknown.
  int baud() const;

private:
  std::mutex writeMutex_;  // a write and a hang-up never cross
  std::atomic<int> master_{-1};
  int slave_ = -1;
  std::string path_;
};

// Sends the program's log to a fresh file while it lives; `text` gives what was logged, with
// the CR LF line ends turned back into LF.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) const;

private:
  std::string path_;
};

}  // namespace vxtest
