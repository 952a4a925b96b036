/*
 * Writes JSON text in pieces. The bracket calls move an indent of four blanks per level, and keys
 * and texts are quoted through one escaping routine. Numbers are checked against the JSON number
 * grammar or formatted from floats, with null for anything that cannot be a JSON number.
 */
#include "core/kwJSON.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "core/kwUtils.h"

namespace verdanix {

namespace {
// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(const std::string& s) {
  size_t i = 0, n = s.size();
  auto digits = [&]() {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  // A leading zero stands alone: after "0" no further digits are read, so "01" ends with i short
  // of n and fails.
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}
}  // namespace

void JSON::setLevel(int newLevel) {
  // Clamps at 0, so an extra endArray or endObject leaves no indent rather than a negative one.
  level = newLevel < 0 ? 0 : newLevel;
  indent.assign(static_cast<size_t>(level), ' ');
}

std::string JSON::beginArray() {
  std::string s = indent + "[\r\n";
  setLevel(level + 4);
  return s;
}

std::string JSON::endArray() {
  setLevel(level - 4);
  return "\r\n" + indent + "]";
}

std::string JSON::beginObject() {
  std::string s = indent + "{\r\n";
  setLevel(level + 4);
  return s;
}

std::string JSON::endObject() {
  setLevel(level - 4);
  return "\r\n" + indent + "}";
}

namespace {
// Appends a text between quotation marks with JSON's escapes; runs of plain bytes are
// copied at once. With dropBlanks every ' ' is left out (keys).
void appendQuoted(std::string& out, const std::string& text, bool dropBlanks) {
  static const char hex[] = "0123456789ABCDEF";
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Printable bytes, including 0x7F and everything from 0x80 on, stay in the pending run; only
    // control bytes, '"', '\\' and, for keys, blanks break it.
    if (c >= 0x20 && c != '"' && c != '\\' && !(dropBlanks && c == ' ')) continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case ' ': break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(run, end);
  out += '"';
}
}  // namespace

std::string JSON::keyOf(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ') s += c;
  return s;
}

std::string JSON::quoted(const std::string& text) {
  std::string s;
  s.reserve(text.size() + 2);
  appendQuoted(s, text, false);
  return s;
}

std::string JSON::numberText(const std::string& number) {
  if (isJsonNumber(number)) return number;
  // A text like "1.5E+3.0" is no JSON number but "1.5E+3" is; "3.0" already passes above and is
  // returned whole.
  if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) {
    std::string cut = number.substr(0, number.size() - 2);
    if (isJsonNumber(cut)) return cut;
  }
  return "null";
}

std::string JSON::keyPart(const std::string& key) const {
  std::string s;
  s.reserve(indent.size() + key.size() + 32);
  s += indent;
  appendQuoted(s, key, true);
  s += ':';
  return s;
}

std::string JSON::stringPair(const std::string& key, const std::string& value) const {
  std::string s = keyPart(key);
  appendQuoted(s, value, false);
  return s;
}

std::string JSON::intPair(const std::string& key, int value) const {
  std::string s = keyPart(key);
  char buf[16];
  // Sixteen bytes hold the widest int, "-2147483648" of eleven characters.
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  s.append(buf, r.ptr);
  return s;
}

std::string JSON::numberPair(const std::string& key, const std::string& number) const {
  return keyPart(key) + numberText(number);
}

std::string JSON::floatText(float value) {
  if (!std::isfinite(value)) return "null";
  // The general text of the value widened to double: 15 significant digits, fixed for
  // exponents -5 to 14, else mantissa and exponent ("1.5E-6"); trailing zeros dropped.
  double d = value;
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific, 14);
  std::string_view sv(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = sv.find('e');
  int exp10 = 0;
  // Parses the exponent after 'e', stepping over a '+' since from_chars accepts only a '-' sign.
  std::from_chars(sv.data() + e + 1 + (sv[e + 1] == '+' ? 1 : 0), sv.data() + sv.size(), exp10);
  auto stripZeros = [](std::string_view t) {
    if (t.find('.') != std::string_view::npos) {
      while (!t.empty() && t.back() == '0') t.remove_suffix(1);
      if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    }
    return t;
  };
  std::string s;
  // 100.0f: exponent 2, fixed with 12 decimals, zeros and the point stripped to "100", then ".0"
  // added; zero is written with no decimals and becomes "0.0".
  if (d == 0.0 || (exp10 >= -5 && exp10 < 15)) {
    char fixed[64];
    auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed, d == 0.0 ? 0 : 14 - exp10);
    s = stripZeros(std::string_view(fixed, static_cast<size_t>(f.ptr - fixed)));
    if (s.find('.') == std::string::npos) s += ".0";
  } else {
    s = stripZeros(sv.substr(0, e));
    s += 'E';
    if (exp10 < 0) s += '-';
    s += std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return s;
}

std::string JSON::floatPair(const std::string& key, float value) const {
  return keyPart(key) + floatText(value);
}

}  // namespace verdanix
