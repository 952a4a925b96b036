// The port side of the instrument protocol against a far end whose answers come from the fuzz
// input: a responder on a pseudo-terminal answers each command the program sends with the next
// answer of the input (and sends the next one unasked when the program stays silent), then
// hangs up. Driven through it: the memory size and last address ("MS", "ML", text replies),
// the calibration table, the download with its checksummed blocks, patience and drain for the
// record format the input picks, the erase and the firmware upload with their status waits.
// Any crash, hang, leak or sanitizer report is a fault; failed exchanges are expected.
//
// Input: byte 0 picks generation 11 to 13 and record format 10 to 17; byte 1 the extra steps
// (bit 0 erase, bit 1 firmware upload); then answers, each a length byte (255: two more bytes,
// least significant first) and that many bytes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kwRecords.h"
#include "kwSerial.h"
#include "kwStream.h"
#include "kwVxDevice.h"

namespace {

using Answers = std::vector<std::string>;

Answers splitAnswers(const uint8_t* data, size_t size) {
  Answers answers;
  size_t i = 0;
  while (i < size && answers.size() < 4096) {
    size_t n = data[i++];
    if (n == 255) {
      if (i + 2 > size) break;
      n = size_t(data[i]) | size_t(data[i + 1]) << 8;
      i += 2;
    }
    n = std::min(n, size - i);
    answers.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  return answers;
}

// The far end: frames the program's commands ("MR" and the online commands to a zero byte,
// "PW" with its page, every other pair on its own) and answers each with the next answer.
class Responder {
public:
  Responder(int master, Answers answers) : master_(master), answers_(std::move(answers)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    if (master_ >= 0) ::close(master_);
  }

private:
  void answer() {
    if (next_ < answers_.size()) {
      const std::string& a = answers_[next_++];
      size_t done = 0;
      while (done < a.size() && !stop_) {
        ssize_t n = ::write(master_, a.data() + done, a.size() - done);
        if (n > 0) done += size_t(n);
        else ::poll(nullptr, 0, 1);
      }
    }
    if (next_ >= answers_.size()) hangUp();
  }
  void hangUp() {
    ::close(master_);  // the line is lost: everything still waiting fails at once
    master_ = -1;
  }
  bool complete() const {
    if (in_.size() < 2) return false;
    std::string name = in_.substr(0, 2);
    if (name == "MR" || name == "DI" || name == "GP" || name == "DS" || name == "RP")
      return in_.find('\0', 2) != std::string::npos;
    if (name == "PW") return in_.size() >= 260;
    return true;
  }
  size_t length() const {
    std::string name = in_.substr(0, 2);
    if (name == "MR" || name == "DI" || name == "GP" || name == "DS" || name == "RP") return in_.find('\0', 2) + 1;
    if (name == "PW") return 260;
    return 2;
  }
  void run() {
    while (!stop_ && master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      int rc = ::poll(&p, 1, 20);
      if (rc == 0) {
        answer();  // the program waits: the next answer comes unasked (late, or junk)
        continue;
      }
      if (rc < 0 || (p.revents & POLLIN) == 0) {
        if (p.revents & (POLLHUP | POLLERR)) ::poll(nullptr, 0, 1);  // the program reopens its side
        continue;
      }
      char buf[512];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      in_.append(buf, size_t(n));
      while (complete() && master_ >= 0) {
        std::string name = in_.substr(0, 2);
        in_.erase(0, length());
        // The acknowledgement and the restarts are never answered.
        if (name != "OK" && name != "RB" && name != "RN") answer();
      }
      if (in_.size() > 4096) in_.clear();
    }
  }

  int master_;
  Answers answers_;
  size_t next_ = 0;
  std::string in_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  static bool once = [] {
    verdanix::TVerdanix::reconnectDelayMs = 1;
    verdanix::setReplyTimeout(1);
    return true;
  }();
  (void)once;
  int generation = 11 + data[0] % 3, format = 10 + (data[0] / 3) % 8;
  std::string version = "1." + std::to_string(generation - 10) + ".1." + std::to_string(format - 10);
  bool erase = data[1] & 1, upload = data[1] & 2;

  int master = -1, slave = -1;
  char name[128];
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return 0;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  {
    Responder far(master, splitAnswers(data + 2, size - 2));
    verdanix::TSerial port;
    if (port.open(name, "baud=57600 parity=N data=8 stop=1")) {
      ::close(slave);  // the program's side alone keeps the line open now
      slave = -1;
      verdanix::TVerdanix device(&port, upload ? "Verdanix-Boot" : "Verdanix-0001", version);
      if (verdanix::TVxData* record = device.download(nullptr)) {
        if (record->length != device.memLast()) __builtin_trap();
        record->release();
      } else if (!device.unreadImage().empty() && int(device.unreadImage().size()) != device.memLast()) {
        __builtin_trap();
      }
      if (erase) device.memoryErase();
      if (upload) {
        kw::TMStream image;
        std::string bytes(300, '\x5a');
        image.write(bytes.data(), int(bytes.size()));
        image.seek(0, 0);
        device.uploadFirmware(nullptr, &image);
      }
      port.close();
    }
  }
  if (slave >= 0) ::close(slave);
  return 0;
}
