#pragma once
// Named value cells: what a measurement hands to the text export. A cell holds a number
// (with its decimals and whether an evaluation derived it) or a text; a map of cells keeps
// the order in which names were first written.
#include <map>
#include <string>
#include <vector>

namespace verdanix {

// Fixed-point text of a number with '.' as the decimal point ("%.<decimals>f"; a negative
// count counts as 0, more than 40 as 40). A NaN of any bit pattern gives "NAN", infinities
// "INF" and "-INF", so a value from outside always gets the same text.
std::string formatFixed(double value, int decimals);
// A number truncated toward zero as a decimal integer, for every finite double (no 32-bit
// overflow); NaN and infinities as formatFixed writes them.
std::string formatTruncated(double value);
// The nearest float of a double; NaN when the value is not finite or lies beyond the float
// range, so an out-of-range result never turns into a float by accident.
float toFloatOrNaN(long double value);
// 32-bit signed subtraction and addition with wrap-around (readings from the instrument may
// lie anywhere in the range).
int wrapSub(int a, int b);
int wrapAdd(int a, int b);

class TValue {
public:
  enum Type { tNone = 0, tNumber = 1, tText = 2 };

  TValue() = default;
  TValue(float value, int decimals, bool computed, int tag = 1)
      : type(tNumber), computed(computed), value(value), decimals(decimals), tag(tag) {}
  explicit TValue(const std::string& text, int tag = 1) : type(tText), text(text), tag(tag) {}

  // Makes the cell a text cell that is not computed; decimals and tag stay.
  void setText(const std::string& newText);
  // The text written for the cell: an integer for 0 decimals, fixed-point for more, the text
  // of a text cell, nothing for an empty cell.
  std::string format() const;

  int type = tNone;
  bool computed = false;
  std::string text;
  float value = 0;
  int decimals = 0;
  int tag = 1;
};

class TMapValues {
public:
  // The cell of a name, made empty when new; a new name goes at the end of `keys`.
  TValue& operator[](const std::string& name);
  // The cell of a name or null; inserts nothing.
  const TValue* find(const std::string& name) const;
  TValue* find(const std::string& name);

  // A raw reading: a number cell that is not computed; decimals and tag of an existing cell
  // stay (a new cell has 0 decimals, so the reading is written as an integer).
  void setRaw(const std::string& name, float reading);
  // A whole cell, replacing what was there.
  void set(const std::string& name, const TValue& cell);
  // A number cell derived by an evaluation.
  void setComputed(const std::string& name, float value, int decimals, int tag = 1) {
    set(name, TValue(value, decimals, true, tag));
  }
  // A text cell (setText of the cell).
  void setText(const std::string& name, const std::string& text);

  bool empty() const { return keys.empty(); }
  size_t size() const { return keys.size(); }

  std::map<std::string, TValue> values;
  std::vector<std::string> keys;
};

}  // namespace verdanix
