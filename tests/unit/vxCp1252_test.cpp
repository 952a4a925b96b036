/*
 * Checks that cp1252ToUtf8 and utf8ToCp1252 reverse each other, and that utf8ToCp1252 turns each
 * unmappable character, each cut sequence and each non-UTF-8 byte into a single '?'.
 */
#include <gtest/gtest.h>

#include "vxCp1252.h"

namespace {

TEST(Cp1252, RoundTripsEveryDefinedByte) {
  std::string all;
  // Byte zero is left out; every other byte value goes through both conversions and must come back
  // unchanged.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(vx::utf8ToCp1252(vx::cp1252ToUtf8(all)), all);
}

TEST(Cp1252, KnownCharactersAndBadInput) {
  struct Case { std::string cp; std::string utf8; };
  const Case cases[] = {
      {"Temperature [\xB0" "C]", "Temperature [\xC2\xB0" "C]"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x93ok\x94", "\xE2\x80\x9Cok\xE2\x80\x9D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vx::cp1252ToUtf8(c.cp), c.utf8);
    EXPECT_EQ(vx::utf8ToCp1252(c.utf8), c.cp);
  }
  EXPECT_EQ(vx::utf8ToCp1252("\xE4\xB8\xAD"), "?");   // no byte for it
  EXPECT_EQ(vx::utf8ToCp1252("a\xC3"), "a?");         // cut sequence
  EXPECT_EQ(vx::utf8ToCp1252("\xFF" "b"), "?b");      // not UTF-8
}

}  // namespace
