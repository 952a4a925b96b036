/*
 * Converts text between Windows-1252 bytes and UTF-8. Bytes below 0x80 and from 0xA0 up keep their
 * value as the code point. Bytes 0x80..0x9F go through kHigh, and an undefined slot passes through
 * as the code point of the same value. Decoding searches the same table, so every byte sequence
 * survives a trip to UTF-8 and back. UTF-8 input may hold characters the code page lacks; those,
 * and malformed sequences, become '?'.
 */
#include "vxCp1252.h"

#include <cstdint>

namespace vx {

namespace {
// Code points of 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
const char32_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Writes at most three bytes, which covers every code point cp1252ToUtf8 produces because all are
// below 0x10000. For example, 0xE9 becomes C3 A9.
void putUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string cp1252ToUtf8(const std::string& text) {
  std::string out;
  // Only a lower bound: high bytes expand to two or three UTF-8 bytes.
  out.reserve(text.size());
  for (unsigned char b : text) {
    char32_t cp = b;
    if (b >= 0x80 && b < 0xA0) cp = kHigh[b - 0x80] ? kHigh[b - 0x80] : b;  // undefined: C1 control
    putUtf8(out, cp);
  }
  return out;
}

std::string utf8ToCp1252(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    int extra = 0;
    // The lead byte fixes the count of continuation bytes. A stray continuation byte, or a lead
    // from 0xF8 up, becomes '?' and only that byte is skipped.
    if (b < 0x80) { cp = b; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
    else { out += '?'; ++i; continue; }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      // On a truncated sequence or a non-continuation byte, only the lead is dropped, so the bytes
      // that follow are decoded afresh as new characters.
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!ok) { out += '?'; ++i; continue; }
    i += 1 + extra;
    // These code points are their own Windows-1252 byte. Code points 0x80..0x9F fall through to
    // the table search.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) { out += static_cast<char>(cp); continue; }
    char mapped = '?';
    // A code point matches either a defined slot, or an undefined slot whose own byte value it
    // equals; the second case undoes the pass-through in cp1252ToUtf8.
    for (int k = 0; k < 32; ++k)
      if (kHigh[k] == cp || (kHigh[k] == 0 && cp == static_cast<char32_t>(0x80 + k))) { mapped = static_cast<char>(0x80 + k); break; }
    out += mapped;
  }
  return out;
}

}  // namespace vx
