#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kwUtils.h"

namespace {

struct TokenCase {
  const char* text;
  int n;
  const char* expected;
};

TEST(GetToken, FieldsCountFromOneAndRunsOfDelimitersAreOne) {
  const TokenCase cases[] = {
      {"a,b,,c", 3, "c"}, {"a,b,,c", 2, "b"}, {"a,b,,c", 4, ""}, {",a,b", 1, "a"},
      {",a,b", 0, ""},    {"a,b", 0, "a"},    {"OK", 1, "OK"},   {"", 0, ""},
      {"", 1, ""},        {"a,b", -1, ""},    {"Verdanix-0001", 1, "Verdanix"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kw::getToken(c.text, c.n, c.n >= 0 && std::string(c.text).find('-') != std::string::npos ? "-" : ","),
              c.expected)
        << c.text << " n=" << c.n;
}

TEST(FloatToString, SingleFloatWidenedWith15Digits) {
  EXPECT_EQ(kw::floatToString(2.0f), "2.0");
  EXPECT_EQ(kw::floatToString(2.5f), "2.5");
  EXPECT_EQ(kw::floatToString(0.1f), "0.100000001490116");
  EXPECT_EQ(kw::floatToString(-3.0f), "-3.0");
  EXPECT_EQ(kw::floatToString(1e20f), "1.00000002004088E20");
  EXPECT_EQ(kw::floatToString(0.00005f), "0.0000499999987368938");
  EXPECT_EQ(kw::floatToString(1.5e-6f), "1.50000005305628E-6");
  EXPECT_EQ(kw::floatToString(0.0f), "0.0");
}

TEST(StrToBool, OnlyTrueOrYesIgnoringCase) {
  for (const char* t : {"yes", "True", "TRUE"}) EXPECT_TRUE(kw::strToBool(t)) << t;
  for (const char* t : {" yes", "1", "", "no"}) EXPECT_FALSE(kw::strToBool(t)) << t;
}

TEST(TextHelpers, ParseNumberCenterPointAndNames) {
  int pos = 0;
  EXPECT_EQ(kw::parseNumber("12:34", pos), 12);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(kw::parseNumber("12:34", pos), 0);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(kw::centerPoint({0, 0, 301, 101}, 100, 50), (kw::TPoint{100, 25}));
  EXPECT_EQ(kw::centerPoint({0, 0, 10, 10}, 21, 21), (kw::TPoint{-5, -5}));
  EXPECT_TRUE(kw::isNameChar(':'));
  EXPECT_FALSE(kw::isNameChar('1'));
  EXPECT_FALSE(kw::isNameChar('-'));
  EXPECT_FALSE(kw::hasChar("abc", '\0'));
  EXPECT_TRUE(kw::isDelimiter('\0', ","));
  char text[] = "aZ9b";
  kw::upperCase(text);
  EXPECT_STREQ(text, "AZ9B");
}

TEST(FormatString, KeepsAtMost4095Characters) {
  std::string big(5000, 'x'), out;
  kw::formatString(out, "%s", big.c_str());
  EXPECT_EQ(out.size(), 4095u);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(LogFile, HeaderCrLfErrorsAndTermination) {
  kw::logPrint("before open %d\n", 1);  // goes nowhere
  std::string path = testing::TempDir() + "/vx_log_test_" + std::to_string(::getpid()) + ".log";
  ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
  kw::logPrint("step %d\n", 7);
  std::string big(5000, 'y');
  try {
    kw::throwError("TX::op -> %s", big.c_str());
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()).size(), 4095u);
  }
  ASSERT_EQ(kw::closeLogFile(), 0);
  EXPECT_EQ(kw::logTarget(), stdout);
  std::string log = slurp(path);
  EXPECT_EQ(log.rfind("LogFile created: ", 0), 0u);
  EXPECT_NE(log.find("\r\nProgram: "), std::string::npos);
  EXPECT_NE(log.find("    Version: "), std::string::npos);
  EXPECT_NE(log.find("step 7\r\n"), std::string::npos);
  EXPECT_EQ(log.find("before open"), std::string::npos);
  EXPECT_NE(log.find("TX::op -> " + std::string(4095 - 10, 'y') + "\r\n"), std::string::npos);
  EXPECT_TRUE(log.size() >= 18 && log.compare(log.size() - 18, 18, "LogFile terminated") == 0);
  EXPECT_EQ(kw::openLogFile("/nonexistent-dir/x.log"), 0);
}

}  // namespace
