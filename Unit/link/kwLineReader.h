#pragma once
// Reading one answer of the instrument from the port. Every read of the link (a text, a
// status, a block, a probe's answer) goes through `TLineReader::read`, which holds the one time
// rule of the link: an answer starts within its patience (nothing by then is silence), and a
// read lasts at most its patience plus the line time of the longest answer it may be. Bytes
// that come do not start the patience again, so a line that trickles cannot hold a read for
// longer than that.
#include <functional>
#include <string>

#include "core/kwSync.h"
#include "link/kwSerial.h"

namespace verdanix {

// The time `bytes` take on the port's line at its setting (0 when the port has none).
long long lineTimeUs(const TSerial* port, long long bytes);

class TLineReader {
public:
  enum class End { Whole, Short, Lost };
  // How many bytes may be taken next without reading past the answer's end; 0 when the answer
  // in `got` is whole.
  using TStep = std::function<size_t(const std::string& got)>;

  // `serve`: the main thread keeps running queued requests while it waits (a wait between
  // exchanges; never inside a block exchange). `stop`: a handle that ends the read (-1: none).
  explicit TLineReader(TSerial* port, bool serve = false, kw::THandle stop = -1)
      : port_(port), serve_(serve), stop_(stop) {}

  // Appends to `got` until `step` says the answer is whole, `maxBytes` came, or the bound ran
  // out (Short: nothing came within `patienceMs`, or the answer is not whole within that and
  // the line time of `maxBytes`); Lost when the port failed.
  End read(std::string& got, size_t maxBytes, int patienceMs, const TStep& step) const;
  // Exactly n bytes.
  End readExact(std::string& got, size_t n, int patienceMs) const;
  // A text up to its zero byte, which is not kept; at most `maxText` bytes before it (a longer
  // text is cut there and counts as whole).
  End readText(std::string& text, size_t maxText, int patienceMs) const;
  // A two-letter status; zero bytes in front of or between its letters are no part of it
  // (at most `maxZeros` of them).
  End readStatus(std::string& status, int patienceMs, size_t maxZeros = 16) const;

  // Microseconds since an arbitrary start, for the turnaround the link notes.
  static long long nowUs();

private:
  TSerial* port_;
  bool serve_;
  kw::THandle stop_;
};

}  // namespace verdanix
