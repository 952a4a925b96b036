/*
 * Runs a scripted instrument on its own thread over the pseudo-terminal's master side. The
 * constructor makes a stop pipe and then starts run(). run() waits on the master and the pipe,
 * splits the incoming bytes into commands, and records each one in the transcript under the mutex.
 * It then wakes any waiters and writes back whatever the handler returns. The destructor signals
 * through the pipe, joins the thread, and only then closes the pipe.
 */
#include "vxFakeInstrument.h"

#include <poll.h>
#include <cstring>
#include <unistd.h>

namespace vxtest {

FakeInstrument::FakeInstrument(Handler handler) : handler_(std::move(handler)) {
  if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
  // The thread starts last, so handler_ and the stop pipe are already set when run() first reads
  // them.
  thread_ = std::thread([this] { run(); });
}

FakeInstrument::~FakeInstrument() {
  // One byte makes the read end readable; run() sees this in fds[1].revents and returns.
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  // The join comes before the close, so run() never polls a descriptor that has already been
  // closed.
  thread_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

std::vector<std::string> FakeInstrument::transcript() {
  std::lock_guard g(mutex_);
  // Returns a copy taken under the lock, so the caller can iterate while run() keeps appending.
  return transcript_;
}

bool FakeInstrument::waitForTranscript(size_t n) {
  std::unique_lock g(mutex_);
  // The predicate is checked again on every wakeup; run() notifies after each command it records.
  return changed_.wait_for(g, std::chrono::seconds(10), [&] { return transcript_.size() >= n; });
}

std::vector<std::string> FakeInstrument::commands() {
  std::vector<std::string> out;
  for (const std::string& c : transcript())
    if (c != "OK") out.push_back(c);
  return out;
}

std::string FakeInstrument::block(const std::string& bytes, int checksumError) {
  unsigned char sum = 0;
  for (char c : bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
  // The checksum byte is the negated byte sum, so all bytes add to 0 mod 256. For example, bytes 1
  // and 2 sum to 3, which gives 253; a checksumError of 1 gives 254, making the total 1.
  return bytes + std::string(1, char(static_cast<unsigned char>(-sum + checksumError)));
}

std::string FakeInstrument::tableEntry(unsigned char id, const std::vector<std::string>& texts, float k0) {
  std::string e(1, char(id));
  for (const std::string& t : texts) e += text(t);
  e += char(2);
  for (float k : {k0, 1.0f, -2.5f, 0.0f}) {
    unsigned char b[4];
    // Copies the float's bytes in host order, with no conversion.
    std::memcpy(b, &k, 4);
    e.append(reinterpret_cast<char*>(b), 4);
  }
  return e;
}

void FakeInstrument::run() {
  std::string pending;
  for (;;) {
    int master = pty_.master();
    // After hangUp() the master is -1, which ends the thread.
    if (master < 0) return;
    pollfd fds[2] = {{master, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      char buf[1024];
      ssize_t n = ::read(master, buf, sizeof buf);
      // A read of zero or less (the master is non-blocking) adds nothing; the next pass polls
      // again.
      if (n > 0) pending.append(buf, size_t(n));
    } else if (fds[0].revents) {
      // The program's side is closed (between its close and reopen): look again shortly.
      pollfd s{stop_[0], POLLIN, 0};
      // Without this 5 ms wait on the pipe alone, a lasting hang-up event would make the loop
      // spin.
      if (::poll(&s, 1, 5) > 0) return;
    }
    for (;;) {
      // Takes out as many complete commands as pending holds; an incomplete one stays for the next
      // read.
      if (pending.size() < 2) break;
      std::string head = pending.substr(0, 2);
      size_t len = 2;
      if (head == "MR" || head == "DI" || head == "GP" || head == "DS" || head == "RP") {
        size_t z = pending.find('\0');
        if (z == std::string::npos) break;
        len = z + 1;
      } else if (head == "PW") {
        // 260 bytes is the two letters plus 258.
        if (pending.size() < 260) break;
        len = 260;
      }
      std::string command = pending.substr(0, len);
      pending.erase(0, len);
      {
        std::lock_guard g(mutex_);
        // The command is recorded before the handler runs, so a waiter sees it even while the
        // reply is being built.
        transcript_.push_back(command);
      }
      changed_.notify_all();
      std::string reply = handler_(command);
      if (!reply.empty()) pty_.write(reply);
      // This is checked after the reply is written, so a handler that calls hangUpAfterReply still
      // delivers its reply.
      if (hangUp_) {
        pty_.hangUp();
        return;
      }
    }
  }
}

}  // namespace vxtest
