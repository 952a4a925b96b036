/*
 * Checks the number texts. Formatting and parsing always use '.' as the decimal separator, even
 * while LC_NUMERIC is a comma locale. Parsing accepts only a whole, in-range number with optional
 * surrounding spaces, and it leaves the output untouched on failure.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "vxNumber.h"

namespace {

// Runs the body under a locale whose decimal separator is ',' when the system has one.
struct CommaLocale {
  // Tries the names in order and keeps the first one the system accepts; if none exists, the tests
  // run in the C locale.
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "C.UTF-8"})
      if (std::setlocale(LC_NUMERIC, name)) break;
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, "C"); }
};

TEST(NumberText, FormatsLikePrintfInTheCLocale) {
  struct Case {
    double value;
    int digits;
    const char* fixed;
    const char* general;
  };
  const Case cases[] = {
      {0.0, 2, "0.00", "0"},          {1.5, 0, "2", "1.5"},
      {2.5, 0, "2", "2.5"},             {-3.14159, 3, "-3.142", "-3.14"},
      {1e20, 1, "100000000000000000000.0", "1e+20"},
      {1.23456789e-7, 8, "0.00000012", "1.2345679e-07"},
      {12.345678901, 8, "12.34567890", "12.345679"},
  };
  CommaLocale comma;
  for (const Case& c : cases) {
    EXPECT_EQ(vx::formatFixed(c.value, c.digits), c.fixed) << c.value;
    // The general format uses 8 significant digits in the 8-digit cases and 3 elsewhere, so
    // -3.14159 becomes "-3.14".
    EXPECT_EQ(vx::formatGeneral(c.value, c.digits == 8 ? 8 : 3), c.general) << c.value;
  }
  // With no digit count, the general format keeps six significant digits.
  EXPECT_EQ(vx::formatGeneral(123456789.0), "1.23457e+08");
  // 1e300 in fixed form is 301 digits, plus the point and two decimals.
  EXPECT_EQ(vx::formatFixed(1e300, 2).size(), 301u + 3u);
  EXPECT_EQ(vx::formatShortest(0.1), "0.1");
  EXPECT_EQ(vx::formatShortest(-2.0), "-2");
  EXPECT_EQ(vx::formatInt(-2147483648LL), "-2147483648");
}

TEST(NumberText, ParsesWithAPointWhateverTheLocale) {
  CommaLocale comma;
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},  {" -2.25e2 ", true, -225.0}, {"+3", true, 3.0},   {".5", true, 0.5},
      {"1,5", false, 0},   {"", false, 0},              {"abc", false, 0},   {"1.5x", false, 0},
      {"+-1", false, 0},   {"1e999", false, 0},         {"-", false, 0},
  };
  for (const Case& c : cases) {
    double v = 42;
    EXPECT_EQ(vx::parseDouble(c.text, v), c.ok) << c.text;
    // On failure, v keeps its earlier value of 42.
    EXPECT_EQ(v, c.ok ? c.value : 42.0) << c.text;
  }
  double v = 0;
  // scanDouble returns how many characters it consumed. It stops at the first character that
  // cannot continue the number and returns 0 when no number starts.
  EXPECT_EQ(vx::scanDouble("12.5mg", v), 4u);
  EXPECT_EQ(v, 12.5);
  EXPECT_EQ(vx::scanDouble("x", v), 0u);
  EXPECT_EQ(vx::scanDouble("inf", v), 3u);
  EXPECT_TRUE(std::isinf(v));
  EXPECT_EQ(vx::toDouble("oops", -1.0), -1.0);
}

TEST(NumberText, IntegersAreWholeAndInRange) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"0", true, 0},          {" 20 ", true, 20},   {"-2147483648", true, std::numeric_limits<int>::min()},
      {"+7", true, 7},         {"2147483648", false, 0}, {"1.0", false, 0}, {"0x10", false, 0},
      {"", false, 0},          {"- 1", false, 0},
  };
  for (const Case& c : cases) {
    int v = 99;
    EXPECT_EQ(vx::parseInt(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 99) << c.text;
  }
}

}  // namespace
