/*
 * Tests verdanix::JSON, which returns pieces of JSON as strings for the caller to join: indented
 * array and object brackets, separators, and key/value pairs for integers, floats, number texts
 * and escaped texts. The writer keeps an indentation level in steps of four, with a matching
 * indent string. Begin calls raise the level and end calls lower it. Joined output is checked by
 * parsing it with nlohmann::json after converting it from cp1252 to UTF-8, and float text is held
 * to kw::floatToString.
 */
#include "core/kwJSON.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/kwUtils.h"
#include <limits>

#include "vxCp1252.h"

using verdanix::JSON;

TEST(JsonWriter, IndentationByFourAndNeverBelowZero) {
  JSON j;
  EXPECT_EQ(j.beginArray(), "[\r\n");
  EXPECT_EQ(j.level, 4);
  // beginObject writes the current four-blank indent before the brace and then raises the level,
  // so the indent becomes eight blanks.
  EXPECT_EQ(j.beginObject(), "    {\r\n");
  EXPECT_EQ(j.indent, "        ");
  // endObject lowers the level first, so the brace goes on a new line at the outer indent.
  EXPECT_EQ(j.endObject(), "\r\n    }");
  EXPECT_EQ(j.endArray(), "\r\n]");
  EXPECT_EQ(j.level, 0);
  // closing more than was opened stays at the left margin
  EXPECT_EQ(j.endObject(), "\r\n}");
  EXPECT_EQ(j.endArray(), "\r\n]");
  EXPECT_EQ(j.level, 0);
  EXPECT_EQ(j.indent, "");
  EXPECT_EQ(j.beginObject(), "{\r\n");
}

TEST(JsonWriter, EmptyExport) {
  JSON j;
  std::string s = j.beginArray() + j.endArray();
  EXPECT_EQ(s, "[\r\n\r\n]");
  // The whitespace between the brackets is allowed, so this parses as an empty array.
  EXPECT_TRUE(nlohmann::json::parse(s).empty());
}

TEST(JsonWriter, KeysLoseOnlyTheirBlanks) {
  EXPECT_EQ(JSON::keyOf("Temperature [\xB0""C]"), "Temperature[\xB0""C]");
  EXPECT_EQ(JSON::keyOf("Ref. Intensity"), "Ref.Intensity");
  EXPECT_EQ(JSON::keyOf("a\tb c"), "a\tbc");
  JSON j;
  EXPECT_EQ(j.intPair("Fo Backgr", -12), "\"FoBackgr\":-12");
}

TEST(JsonWriter, NumberPairs) {
  JSON j;
  j.beginObject();
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {2.0f, "2.0"},
      {2.5f, "2.5"},
      {0.1f, "0.100000001490116"},
      {1e20f, "1.00000002004088E20"},
      {1.5e-6f, "1.50000005305628E-6"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // Floats keep 15 significant digits of their double value, so 0.1f gives 0.100000001490116, and
  // whole values keep ".0". NaN and both infinities become null because JSON has no such numbers.
  for (const Case& c : cases) EXPECT_EQ(j.floatPair("v", c.value), std::string("    \"v\":") + c.text);
  // a value whose general text is a bare exponent gets no ".0" behind it
  float bits;
  // All exponent bits are set and the mantissa is nonzero, so this pattern is a NaN that must also
  // give null.
  uint32_t pattern = 0x7F800001u;  // signalling NaN from memory
  std::memcpy(&bits, &pattern, sizeof bits);
  EXPECT_EQ(j.floatPair("v", bits), "    \"v\":null");
  // numberText drops ".0" after an exponent, and it turns any text that is not a JSON number ("",
  // "1.", "01", NAN, -INF) into null.
  EXPECT_EQ(JSON::numberText("1E20.0"), "1E20");
  EXPECT_EQ(JSON::numberText("1E20"), "1E20");
  EXPECT_EQ(JSON::numberText("-3.25"), "-3.25");
  EXPECT_EQ(JSON::numberText("NAN"), "null");
  EXPECT_EQ(JSON::numberText("-INF"), "null");
  EXPECT_EQ(JSON::numberText(""), "null");
  EXPECT_EQ(JSON::numberText("1."), "null");
  EXPECT_EQ(JSON::numberText("01"), "null");
  EXPECT_EQ(j.numberPair("Ref", "1000.0"), "    \"Ref\":1000.0");
}

TEST(JsonWriter, TextsAreEscaped) {
  JSON j;
  EXPECT_EQ(j.textPair("description", ""), "\"description\":\"\"");
  EXPECT_EQ(j.textPair("d", "say \"hi\"\\"), "\"d\":\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(j.textPair("d", "a\r\nb\tc\b\f"), "\"d\":\"a\\r\\nb\\tc\\b\\f\"");
  EXPECT_EQ(j.textPair("d", std::string("\x01\x1F", 2)), "\"d\":\"\\u0001\\u001F\"");
  // The key is escaped too, while the high byte 0xB0 passes through unchanged as cp1252.
  EXPECT_EQ(j.stringPair("k\"ey", "\xB0"), "\"k\\\"ey\":\"\xB0\"");
}

TEST(JsonWriter, EveryPieceJoinsIntoValidJson) {
  JSON j;
  std::string all;
  std::string hostile = "quote\" back\\ nl\n cr\r tab\t ctl\x02 high\xB0\xE9 end";
  all += j.beginArray();
  for (int i = 0; i < 2; ++i) {
    if (i) all += j.separator();
    all += j.beginObject();
    all += j.stringPair(hostile, hostile) + j.separator();
    // Writing -2147483647 - 1 gives the lowest int without an out-of-range literal.
    all += j.intPair("i", -2147483647 - 1) + j.separator();
    all += j.floatPair("f", i ? std::numeric_limits<float>::quiet_NaN() : 1e-30f) + j.separator();
    // No separator follows the last pair, since JSON forbids a trailing comma.
    all += j.numberPair("n", "NAN");
    all += j.endObject();
  }
  all += j.endArray();
  // Conversion comes first because nlohmann::json rejects bytes that are not valid UTF-8.
  nlohmann::json doc = nlohmann::json::parse(vx::cp1252ToUtf8(all));
  ASSERT_EQ(doc.size(), 2u);
  std::string key = vx::cp1252ToUtf8(JSON::keyOf(hostile));
  EXPECT_EQ(doc[0][key], vx::cp1252ToUtf8(hostile));
  EXPECT_EQ(doc[0]["i"], -2147483648LL);
  EXPECT_TRUE(doc[1]["f"].is_null());
  EXPECT_TRUE(doc[1]["n"].is_null());
  // the main window lower-cases the text: still valid
  std::string lower = all;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  EXPECT_TRUE(nlohmann::json::accept(vx::cp1252ToUtf8(lower)));
}

TEST(JsonWriter, FloatTextIsTheGeneralFloatText) {
  // every finite float pattern in a coarse sweep, plus the values around the switch between
  // fixed and exponent forms
  std::vector<float> values = {0.0f, -0.0f, 1e-5f, 9.99999e-6f, 1e14f, 1e15f, 999999999999999.0f, 0.1f,
                               123456.789f, -2.5f, 3.4028235e38f, 1.4e-45f};
  // A step of 0x13579 samples bit patterns of positive and most negative floats, and non-finite
  // ones are skipped.
  for (uint32_t bits = 0; bits < 0xFF000000u; bits += 0x00013579u) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
  }
  for (float f : values) {
    std::string general = kw::floatToString(f);
    if (general.find('E') != std::string::npos && general.size() > 2 &&
        general.compare(general.size() - 2, 2, ".0") == 0)
      general.resize(general.size() - 2);
    ASSERT_EQ(JSON::floatText(f), general) << f;
    ASSERT_TRUE(nlohmann::json::accept(JSON::floatText(f))) << f;
  }
}
