/*
 * Formats numbers for export, narrows long doubles to float, and does 32-bit wrap-around
 * arithmetic. It also implements value cells and their map. The map keeps a std::map for lookup
 * and a keys vector for first-write order. Only operator[] appends to keys, and each setter goes
 * through it, so keys holds each stored name once.
 */
#include "core/kwValues.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace verdanix {

namespace {
std::string nonFiniteText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}
}  // namespace

std::string formatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return nonFiniteText(value);
  if (decimals < 0) decimals = 0;
  if (decimals > 40) decimals = 40;
  // The largest double has 309 integer digits. The digits are those printf's "%.*f" gives.
  char buf[400];
  // With at most 40 decimals the longest text is a sign, 309 digits, a point and 40 decimals (351
  // characters), so to_chars fits and r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string formatTruncated(double value) {
  if (!std::isfinite(value)) return nonFiniteText(value);
  double t = std::trunc(value);
  // Also catches -0.0 and values like -0.7, so "-0" never appears.
  if (t == 0) return "0";
  // 9.2e18 lies below the long long maximum of about 9.22e18, so the cast cannot overflow; larger
  // values take the exact integer digits of formatFixed.
  if (std::fabs(t) < 9.2e18) return std::to_string(static_cast<long long>(t));
  return formatFixed(t, 0);
}

float toFloatOrNaN(long double value) {
  if (!std::isfinite(value) || std::fabs(value) > static_cast<long double>(FLT_MAX))
    return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(value);
}

int wrapSub(int a, int b) {
  // Unsigned arithmetic wraps modulo 2^32, and the conversion back gives the two's-complement
  // result, so wrapAdd(2147483647, 1) is -2147483648.
  return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

int wrapAdd(int a, int b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

void TValue::setText(const std::string& newText) {
  type = tText;
  computed = false;
  text = newText;
}

std::string TValue::format() const {
  switch (type) {
    case tNumber:
      // A value of 3.7 with 0 decimals gives "3", -2.5 gives "-2", and with 2 decimals it gives
      // "3.70".
      return decimals <= 0 ? formatTruncated(value) : formatFixed(value, decimals);
    case tText:
      return text;
    default:
      return std::string();
  }
}

TValue& TMapValues::operator[](const std::string& name) {
  auto it = values.find(name);
  if (it != values.end()) return it->second;
  // The key is appended only for a name not yet present, so a name keeps its first position when
  // written again.
  keys.push_back(name);
  return values.emplace(name, TValue()).first->second;
}

const TValue* TMapValues::find(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

TValue* TMapValues::find(const std::string& name) {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

void TMapValues::setRaw(const std::string& name, float reading) {
  // Going through operator[] places a new name at the end of keys.
  TValue& cell = (*this)[name];
  cell.type = TValue::tNumber;
  cell.computed = false;
  cell.value = reading;
}

// An existing name keeps its place in keys; the whole cell, tag included, is replaced.
void TMapValues::set(const std::string& name, const TValue& cell) { (*this)[name] = cell; }

void TMapValues::setText(const std::string& name, const std::string& text) {
  (*this)[name].setText(text);
}

}  // namespace verdanix
