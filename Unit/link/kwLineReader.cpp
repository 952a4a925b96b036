/*
 * Reads one answer of the instrument from a serial port under a single time bound, with the line
 * time of a byte count derived from the port's setting. `read` does all the waiting and receiving;
 * `readExact`, `readText` and `readStatus` differ only in the step they pass, which says how many
 * bytes may still be taken, and in how they trim the result.
 */
#include "link/kwLineReader.h"

#include <algorithm>
#include <chrono>

#include "vxWait.h"

namespace verdanix {

long long lineTimeUs(const TSerial* port, long long bytes) {
  TLineSetting setting;
  if (!port || !parseLineSetting(port->lineSetting(), setting) || setting.baud <= 0) return 0;
  // One start bit, the data and stop bits, and a parity bit unless parity is 'N': 8N1 at 9600 baud
  // gives 10 bits, so 100 bytes take 104166 us.
  int bits = 1 + setting.data + setting.stop + (setting.parity == 'N' ? 0 : 1);
  return bytes * bits * 1000000LL / setting.baud;
}

long long TLineReader::nowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

TLineReader::End TLineReader::read(std::string& got, size_t maxBytes, int patienceMs, const TStep& step) const {
  if (!port_) return End::Lost;
  // The one bound of every read: the answer starts within the patience, and it is over by the
  // patience and the line time of the longest answer.
  const size_t had = got.size();
  const long long begins = nowUs() + patienceMs * 1000LL;
  const long long deadline = begins + lineTimeUs(port_, (long long)maxBytes);
  for (size_t want = step(got); want > 0; want = step(got)) {
    if (got.size() >= maxBytes) return End::Short;
    const int waiting = port_->inQueue();
    if (waiting < 0) return End::Lost;
    if (waiting == 0) {
      // Until the first byte the wait runs to `begins`, afterwards to `deadline`, so bytes that
      // trickle in never extend the bound.
      const long long left = (got.size() == had ? begins : deadline) - nowUs();
      if (left <= 0 || (stop_ != vx::kNoHandle && vx::isSignalled(stop_))) return End::Short;
      // Rounds up so that a remainder below one millisecond still waits 1 ms rather than 0.
      port_->waitInput(int((left + 999) / 1000), stop_, 1, serve_);
      continue;
    }
    // Never more than the step allows, so no byte of a following answer is taken.
    const size_t n = std::min({want, size_t(waiting), maxBytes - got.size()});
    std::string bytes(n, '\0');
    const int r = port_->receive(bytes.data(), int(n));
    if (r < 0) return End::Lost;
    got.append(bytes, 0, size_t(r));
  }
  return End::Whole;
}

TLineReader::End TLineReader::readExact(std::string& got, size_t n, int patienceMs) const {
  return read(got, n, patienceMs, [n](const std::string& g) { return n - std::min(n, g.size()); });
}

TLineReader::End TLineReader::readText(std::string& text, size_t maxText, int patienceMs) const {
  std::string got;
  End end = read(got, maxText + 1, patienceMs,
                 [](const std::string& g) { return g.empty() || g.back() != '\0' ? size_t(1) : size_t(0); });
  if (!got.empty() && got.back() == '\0') got.pop_back();
  else if (end == End::Short && got.size() >= maxText + 1) end = End::Whole;  // cut at its cap
  text = got.substr(0, std::min(got.size(), maxText));
  return end;
}

TLineReader::End TLineReader::readStatus(std::string& status, int patienceMs, size_t maxZeros) const {
  std::string got;
  auto letters = [](const std::string& g) { return size_t(std::count_if(g.begin(), g.end(), [](char c) { return c != 0; })); };
  // The cap leaves room for up to `maxZeros` zero bytes; the step asks only for the letters still
  // missing.
  End end = read(got, 2 + maxZeros, patienceMs, [&](const std::string& g) { return 2 - std::min<size_t>(2, letters(g)); });
  status.clear();
  for (char c : got)
    if (c != 0) status += c;
  return end;
}

}  // namespace verdanix
