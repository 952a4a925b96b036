/*
 * Tests the value cell and the value map: how a cell turns its number or text into a string by
 * type and decimals, and how setText and setRaw change a cell's flags while keeping its decimals
 * and tag. The map tests cover first-write key order and reads through operator[]. A last group
 * checks the wrapping integer helpers and the narrowing of long double to float.
 */
#include "core/kwValues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using verdanix::TMapValues;
using verdanix::TValue;

namespace {
// Copying the bits with memcpy builds a float with an exact pattern, so NaNs of either sign and
// with payloads can be made.
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
}  // namespace

// With 0 decimals the number is cut toward zero, so 2.7 gives "2". Large floats print their exact
// whole value, so 1e20f gives 100000002004087734272.
TEST(ValueCell, FormatByTypeAndDecimals) {
  struct Case {
    TValue cell;
    const char* text;
  } cases[] = {
      {TValue(2.7f, 0, false), "2"},
      {TValue(-2.7f, 0, false), "-2"},
      {TValue(0.8123f, 3, true), "0.812"},
      {TValue(0.5f, 4, true), "0.5000"},
      {TValue(-0.5f, 2, true), "-0.50"},
      {TValue(1000.0f, 0, false), "1000"},
      {TValue(std::string("LOW")), "LOW"},
      {TValue(), ""},
      // values beyond 32 bits are still whole numbers, not an overflowed int
      {TValue(2147483648.0f, 0, false), "2147483648"},
      {TValue(-3e9f, 0, false), "-3000000000"},
      {TValue(1e20f, 0, false), "100000002004087734272"},
      {TValue(3.4e38f, 0, false), "339999995214436424907732413799364296704"},
      // a negative decimals count writes an integer
      {TValue(7.9f, -3, true), "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cell.format(), c.text) << c.text;
}

// Every NaN prints "NAN" whatever its sign, payload or decimals count; infinities keep their sign.
TEST(ValueCell, NonFiniteNumbersHaveOneTextWhateverTheirBits) {
  const float patterns[] = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      fromBits(0x7F800001u),  // signalling NaN
      fromBits(0xFFBFFFFFu),  // negative signalling NaN with payload
  };
  for (float f : patterns)
    for (int decimals : {0, 2, 4}) EXPECT_EQ(TValue(f, decimals, true).format(), "NAN");
  EXPECT_EQ(TValue(fromBits(0x7F800000u), 0, false).format(), "INF");
  EXPECT_EQ(TValue(fromBits(0xFF800000u), 2, false).format(), "-INF");
}

// The fourth constructor argument sets the tag to 0, where a default cell has tag 1.
TEST(ValueCell, SetTextKeepsDecimalsAndTagButIsNoLongerComputed) {
  TValue cell(0.25f, 2, true, 0);
  cell.setText("x");
  EXPECT_EQ(cell.type, TValue::tText);
  EXPECT_FALSE(cell.computed);
  EXPECT_EQ(cell.decimals, 2);
  EXPECT_EQ(cell.tag, 0);
  EXPECT_EQ(cell.format(), "x");
  EXPECT_EQ(TValue().tag, 1);
}

// A later write to B leaves it first in keys, while values iterates in sorted order.
TEST(ValueMap, KeysKeepFirstWriteOrder) {
  TMapValues m;
  m.setRaw("B", 1);
  m.setRaw("A", 2);
  m.setComputed("B", 3.5f, 1);
  EXPECT_EQ(m.keys, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(m.values.begin()->first, "A");  // the map itself is sorted
  EXPECT_EQ(m["B"].format(), "3.5");
  EXPECT_TRUE(m["B"].computed);
}

// On a cell with 2 decimals, setRaw keeps them, so 12.345f prints "12.35".
TEST(ValueMap, RawReadingKeepsDecimalsAndTagOfTheCell) {
  TMapValues m;
  m.setRaw("Fo", 1000);
  EXPECT_EQ(m["Fo"].format(), "1000");
  m.set("Fo", TValue(1.0f, 2, true, 0));
  m.setRaw("Fo", 12.345f);
  const TValue* c = m.find("Fo");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->computed);
  EXPECT_EQ(c->decimals, 2);
  EXPECT_EQ(c->tag, 0);
  EXPECT_EQ(c->format(), "12.35");
}

// find returns null without inserting, but operator[] adds an empty cell and records its key.
TEST(ValueMap, ReadingThroughIndexInsertsFindDoesNot) {
  TMapValues m;
  EXPECT_EQ(m.find("absent"), nullptr);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m["absent"].type, TValue::tNone);
  EXPECT_EQ(m["absent"].format(), "");
  EXPECT_EQ(m.keys, (std::vector<std::string>{"absent"}));
}

// Long doubles beyond float range, such as 1e39 or infinity, come back as NaN.
TEST(Numbers, WrappingArithmeticAndFloatNarrowing) {
  EXPECT_EQ(verdanix::wrapSub(INT32_MIN, 1), INT32_MAX);
  EXPECT_EQ(verdanix::wrapAdd(INT32_MAX, 1), INT32_MIN);
  EXPECT_EQ(verdanix::wrapSub(150, 400), -250);
  EXPECT_TRUE(std::isnan(verdanix::toFloatOrNaN(1e39L)));
  EXPECT_TRUE(std::isnan(verdanix::toFloatOrNaN(-1e300L)));
  EXPECT_TRUE(std::isnan(verdanix::toFloatOrNaN(std::numeric_limits<long double>::infinity())));
  EXPECT_EQ(verdanix::toFloatOrNaN(0.5L), 0.5f);
}
