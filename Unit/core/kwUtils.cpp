/*
 * Text helpers. They escape unprintable bytes and shorten long text around "...". They split text
 * into tokens by a delimiter set, turn numbers into text and upper-case ASCII letters. Others
 * print into a string, center and shrink rectangles, and scan name characters and digits.
 * floatToString builds on formatGeneral, and getToken on isDelimiter.
 */
#include "core/kwUtils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kw {

namespace {
constexpr size_t kMessageSize = 4096;
}  // namespace

std::string printableText(const std::string& text, size_t maxChars) {
  // What each byte shows as.
  std::vector<std::string> shown;
  shown.reserve(text.size());
  size_t total = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool undefined = c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    if (c < 0x20 || c == 0x7F || undefined) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown.emplace_back(escape);
    } else {
      shown.emplace_back(1, ch);
    }
    // Escapes count whole ("\x01" is 4 characters), so shortening never cuts one apart.
    total += shown.back().size();
  }
  std::string out;
  if (total <= maxChars) {
    for (const std::string& s : shown) out += s;
    return out;
  }
  const std::string dots = "...";
  // With a maxChars of 3 or less, room is 0 and only "..." remains.
  const size_t room = maxChars > dots.size() ? maxChars - dots.size() : 0;
  size_t head = 0, headChars = 0;
  while (head < shown.size() && headChars + shown[head].size() <= (room + 1) / 2) headChars += shown[head++].size();
  size_t tail = shown.size(), tailChars = 0;
  while (tail > head && tailChars + shown[tail - 1].size() <= room - headChars) tailChars += shown[--tail].size();
  for (size_t i = 0; i < head; ++i) out += shown[i];
  out += dots;
  for (size_t i = tail; i < shown.size(); ++i) out += shown[i];
  return out;
}

bool isDelimiter(char c, const char* delimiters) {
  // Makes the end of the text end every token, whatever the delimiter set holds.
  if (c == '\0') return true;
  return std::strchr(delimiters, c) != nullptr;
}

std::string getToken(const char* text, int n, const char* delimiters) {
  if (!text) return {};
  size_t len = std::strlen(text);
  size_t pos = 0;
  int counter = 0;
  // n counts from 1, and runs of delimiters count as one separator. For "a,,b" with n 2 the loop
  // stops at "b". Allowing pos to reach len lets the terminator be stepped past, so text with
  // fewer than n tokens leaves pos at len+1 and yields an empty result.
  while (counter < n && pos <= len) {
    if (isDelimiter(text[pos], delimiters)) {
      ++pos;
    } else {
      ++counter;
      if (counter < n)
        while (pos < len && !isDelimiter(text[pos], delimiters)) ++pos;
    }
  }
  if (counter != n || pos > len) return {};
  size_t end = pos;
  while (end < len && !isDelimiter(text[end], delimiters)) ++end;
  return std::string(text + pos, end - pos);
}

std::string intToString(int value) { return std::to_string(value); }

std::string floatToString(float value) {
  std::string s = formatGeneral(value);
  // NaN and infinities stay as they are, while an integral result such as 2 becomes "2.0".
  if (value == value && s.find('.') == std::string::npos && s.find("INF") == std::string::npos) s += ".0";
  return s;
}

std::string formatGeneral(double d) {
  if (d != d) return "NAN";
  if (d == 1.0 / 0.0) return "INF";
  if (d == -1.0 / 0.0) return "-INF";
  char buf[64];
  // 15 significant digits; fixed for up to 15 integer digits down to 0.00001, else scientific.
  std::snprintf(buf, sizeof buf, "%.14E", d);
  std::string sci = buf;
  auto e = sci.find('E');
  // The exponent after %.14E rounding decides the form. For 1234.5 it is 3, so the fixed form uses
  // 11 decimals, giving "1234.50000000000" and then "1234.5". For 1e-6 it is -6, which gives
  // "1E-6".
  int exp10 = std::atoi(sci.c_str() + e + 1);
  auto stripZeros = [](std::string t) {
    // Zeros are stripped only after a point, so "100" keeps its zeros.
    if (t.find('.') != std::string::npos) {
      while (!t.empty() && t.back() == '0') t.pop_back();
      if (!t.empty() && t.back() == '.') t.pop_back();
    }
    return t;
  };
  std::string s;
  if (d == 0.0 || (exp10 >= -5 && exp10 < 15)) {
    std::snprintf(buf, sizeof buf, "%.*f", d == 0.0 ? 0 : 14 - exp10, d);
    s = stripZeros(buf);
  } else {
    s = stripZeros(sci.substr(0, e)) + "E" + (exp10 < 0 ? "-" : "") + std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return s;
}

bool strToBool(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Only "true" and "yes" in any ASCII case give true; "1" gives false.
  return text == "TRUE" || text == "YES";
}

void upperCase(char* text) {
  for (; text && *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Without the NUL check, strchr would match the set's terminator.
bool hasChar(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

void formatString(std::string& destination, const char* format, ...) {
  char buffer[kMessageSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // vsnprintf stops at the buffer, so output is cut to 4095 bytes; an encoding error gives an
  // empty string.
  destination.assign(n < 0 ? "" : buffer);
}

TPoint centerPoint(const TRect& rect, int width, int height) {
  // Integer division truncates toward zero. A rect from 0 to 10 with width 3 gives 3, and width 13
  // gives -1.
  return TPoint{rect.Left + (rect.Right - rect.Left - width) / 2,
                rect.Top + (rect.Bottom - rect.Top - height) / 2};
}

void shrinkRect(TRect& rect) {
  rect.Left += 1;
  rect.Top += 1;
  rect.Right -= 1;
  rect.Bottom -= 1;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int parseNumber(const std::string& text, int& position) {
  int value = 0;
  while (position >= 0 && static_cast<size_t>(position) < text.size() && isDigit(text[position])) {
    // Unsigned arithmetic wraps on overflow instead of being undefined. For "12a" at position 0
    // this returns 12 and leaves position at 2; with no digit it returns 0 and position is
    // unchanged.
    value = static_cast<int>(static_cast<unsigned>(value) * 10u + static_cast<unsigned>(text[position] - '0'));
    ++position;
  }
  return value;
}

}  // namespace kw
