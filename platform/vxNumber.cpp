/*
 * Formats and parses numbers with std::to_chars and std::from_chars, which ignore the C locale.
 * convert grows its buffer until to_chars fits. The parsers trim blanks, accept one leading '+'
 * (which from_chars rejects on its own) and succeed only when the whole text is used.
 */
#include "vxNumber.h"

#include <charconv>
#include <system_error>

namespace vx {

namespace {
template <class... Args>
std::string convert(double value, Args... args) {
  // The buffer starts at 64 characters and doubles after each failed try; fixed format of 1e300
  // needs over 300 characters, so it grows 64, 128, 256, 512.
  std::string out(64, '\0');
  for (;;) {
    auto r = std::to_chars(out.data(), out.data() + out.size(), value, args...);
    if (r.ec == std::errc()) {
      out.resize(static_cast<size_t>(r.ptr - out.data()));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::string_view trimmed(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}
}  // namespace

std::string formatFixed(double value, int decimals) {
  // Negative decimals are clamped to 0, and a precision below 1 is clamped to 1.
  return convert(value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
}

std::string formatGeneral(double value, int precision) {
  return convert(value, std::chars_format::general, precision < 1 ? 1 : precision);
}

std::string formatShortest(double value) { return convert(value); }

std::string formatInt(long long value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::size_t scanDouble(std::string_view text, double& value) {
  size_t skip = 0;
  if (!text.empty() && text[0] == '+') {
    // "+-5" is refused, since skipping the '+' would let from_chars read -5.
    if (text.size() > 1 && text[1] == '-') return 0;
    skip = 1;
  }
  double v = 0;
  auto r = std::from_chars(text.data() + skip, text.data() + text.size(), v);
  if (r.ec != std::errc()) return 0;
  value = v;
  // The count includes a skipped '+': for "+1.5x" it is 4.
  return static_cast<size_t>(r.ptr - text.data());
}

bool parseDouble(std::string_view text, double& value) {
  text = trimmed(text);
  double v = 0;
  // "1.5 2" fails because the scan stops after "1.5".
  if (text.empty() || scanDouble(text, v) != text.size()) return false;
  value = v;
  return true;
}

bool parseInt(std::string_view text, int& value) {
  text = trimmed(text);
  // For "+-3" the '+' is not skipped, so from_chars fails on it; an out-of-range value fails as
  // well.
  size_t skip = !text.empty() && text[0] == '+' && text.size() > 1 && text[1] != '-' ? 1 : 0;
  int v = 0;
  auto r = std::from_chars(text.data() + skip, text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}

double toDouble(std::string_view text, double fallback) {
  // parseDouble writes v only on success, so v still holds the fallback otherwise.
  double v = fallback;
  return parseDouble(text, v) ? v : fallback;
}

}  // namespace vx
