/*
 * Builds JSON text pieces as strings for callers to join. beginArray and beginObject write their
 * bracket at the current indent and then deepen it by four spaces. endArray and endObject undo
 * that first, so calls must pair up for the indent to return. Every pair starts with the indent
 * and a quoted key with its spaces removed, and numbers outside the JSON grammar become null.
 */
#include "kwJSON.h"

#include <cmath>

#include "kwUtils.h"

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
  if (i < n && s[i] == '-') ++i;
  // A leading 0 may not be followed by more digits: "01" stops after the 0 and fails the final i
  // == n test.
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
  // Clamping at 0 keeps an unbalanced end call from producing a negative size.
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

std::string JSON::keyOf(const std::string& text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ') s += c;
  return s;
}

std::string JSON::quoted(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(text.size() + 2);
  s += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\b': s += "\\b"; break;
      case '\f': s += "\\f"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20) {
          s += "\\u00";
          s += hex[c >> 4];
          s += hex[c & 0xF];
        } else {
          s += ch;
        }
    }
  }
  s += '"';
  return s;
}

std::string JSON::numberText(const std::string& number) {
  if (isJsonNumber(number)) return number;
  // A trailing .0 is cut once and the rest is tested again: "1e5.0" gives "1e5", while "5x" gives
  // null.
  if (number.size() > 2 && number.compare(number.size() - 2, 2, ".0") == 0) {
    std::string cut = number.substr(0, number.size() - 2);
    if (isJsonNumber(cut)) return cut;
  }
  return "null";
}

std::string JSON::keyPart(const std::string& key) const {
  return indent + quoted(keyOf(key)) + ":";
}

std::string JSON::stringPair(const std::string& key, const std::string& value) const {
  return keyPart(key) + quoted(value);
}

std::string JSON::intPair(const std::string& key, int value) const {
  return keyPart(key) + std::to_string(value);
}

std::string JSON::numberPair(const std::string& key, const std::string& number) const {
  return keyPart(key) + numberText(number);
}

std::string JSON::floatPair(const std::string& key, float value) const {
  // NaN and infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(value)) return keyPart(key) + "null";
  return numberPair(key, kw::floatToString(value));
}

}  // namespace verdanix
