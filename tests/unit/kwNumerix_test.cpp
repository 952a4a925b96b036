/*
 * Unit tests for TNumerix, an expression engine that turns infix text into a blank-separated
 * postfix string and evaluates it on a stack of reference-counted values. It also keeps named
 * variables, including time series keyed by integer microseconds. Engine registers the built-ins
 * and optionally a series F; its value and error helpers evaluate one expression and clear the
 * stack afterwards. The tests cover tokenizing and operator priority, arithmetic with its
 * floating-point error rules, variables and their lifetimes, and typed pops. They also cover
 * nearest-time lookup, the series functions and what evaluate writes to the log.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "formulas/kwNumerix.h"

namespace {

using kw::TDoubleVar;
using kw::TMapVar;
using kw::TNumerix;

// An engine with the built-ins and, when times are given, the series F.
struct Engine {
  TNumerix e;
  explicit Engine(const std::vector<int>& times = {}, const std::vector<double>& values = {}) {
    e.registerBuiltins();
    if (!times.empty()) {
      // times and values are paired by position, so values needs at least as many entries as
      // times.
      auto* f = new TMapVar();
      for (size_t i = 0; i < times.size(); ++i) f->add(times[i], new TDoubleVar(values[i]));
      e.setVariable("F", f);
    }
  }
  // Evaluates and takes the one result off the stack.
  double value(const std::string& expression) {
    e.evaluate(expression);
    EXPECT_EQ(e.stack().size(), 1u) << expression;
    TDoubleVar* d = nullptr;
    if (!kw::popDouble(e.stack(), d)) {
      ADD_FAILURE() << "no number on top for " << expression;
      return std::nan("");
    }
    // The value is read before the popped reference is released, and clearStack drops anything an
    // unexpected extra result left behind.
    double v = d->value;
    d->release();
    e.clearStack();
    return v;
  }
  // Returns the exception text, or "(no error)" when evaluate succeeds; the stack is cleared
  // either way.
  std::string error(const std::string& expression) {
    try {
      e.evaluate(expression);
    } catch (const kw::Exception& ex) {
      e.clearStack();
      return ex.what();
    }
    e.clearStack();
    return "(no error)";
  }
};

// A unit such as ms is a postfix operator. A brace closes after its first operand, so F{a+b}
// indexes F by a and then adds b, while F{(a+b)} indexes by the sum. In x = -5 the minus becomes a
// binary operator, while =- without blanks is one token. A tab, a semicolon or a lone ) ends
// reading, and unknown names such as f and brackets pass through as plain tokens.
TEST(NumerixPostfix, TokensInPostfixOrderEachFollowedByOneBlank) {
  struct Case {
    const char* expression;
    const char* postfix;
  } cases[] = {
      {"5-2*1-3*1", "5 2 1 * - 3 1 * - "},
      {"F{5 ms}", "F 5 ms { "},
      {"F{a+b}", "F a { b + "},
      {"F{(a+b)}", "F a b + { "},
      {"maxi(F, 10, 20)", "F 10 20 maxi "},
      {"trunc(x)+1", "x trunc 1 + "},
      {"a = b = 3", "a b = 3 = "},
      {"x = -5", "x 5 - = "},
      {"x=-5", "x =- 5 "},
      {"f(1,2)", "f 1 2 "},
      {"F[5]", "F [ 5 "},
      {"1 + 2\t+ 3", "1 2 + "},
      {"(1+2", "1 2 +  "},
      {")", ""},
      {"", ""},
      {"\"a b\" + 1", "\"a b\" 1 + "},
      {"1.2.3+5ms", "1.2.3 5 ms + "},
      {"a<=b+c", "a b <= c + "},
      {"2^3*4", "2 3 ^ 4 * "},
      {"F{(max(F))}", "F F max { "},
      {"Fv/Fm; ignored", "Fv Fm / "},
      {"\"open", "\"open "},
      {"Fm'1 - x_2", "Fm'1 x_2 - "},
  };
  Engine en;
  for (const auto& c : cases) EXPECT_EQ(en.e.toPostfix(c.expression), c.postfix) << c.expression;
}

// With + at priority 30 and neg at 100, neg is written only when its parenthesised group closes,
// after a.
TEST(NumerixPostfix, PriorityHundredIsWrittenWhenItsGroupCloses) {
  TNumerix e;
  e.setPriority("+", 30, 2);
  e.setPriority("neg", 100, 1);
  EXPECT_EQ(e.toPostfix("neg(a)+b"), "a neg b + ");
  // Before any row exists nothing is an operator.
  TNumerix bare;
  EXPECT_EQ(bare.toPostfix("a+b"), "a + b ");
  int p = 0, a = 0;
  EXPECT_FALSE(bare.findPriority("+", p, a));
  // The priority and operand count set above come back through the out parameters.
  EXPECT_TRUE(e.findPriority("neg", p, a));
  EXPECT_EQ(p, 100);
  EXPECT_EQ(a, 1);
}

TEST(NumerixTokens, CursorStopsAtBytesOfNoClass) {
  TNumerix e;
  // The leading blanks and the ] are skipped, and ab1 ends the first token at cursor 6. ( is a
  // token of its own, and at the end an empty token leaves the cursor at 7.
  std::string text = "  ]ab1(";
  int cursor = 0;
  EXPECT_EQ(e.nextToken(text, cursor), "ab1");
  EXPECT_EQ(cursor, 6);
  EXPECT_EQ(e.nextToken(text, cursor), "(");
  EXPECT_EQ(e.nextToken(text, cursor), "");
  EXPECT_EQ(cursor, 7);
  std::string tab = "\tx";
  cursor = 0;
  // A tab has no class, so the cursor does not move past it and no token is read.
  EXPECT_EQ(e.nextToken(tab, cursor), "");
  EXPECT_EQ(cursor, 0);
}

// Division failures give 0, and units scale to microseconds (ms 1000, s 1000000). round takes
// halves up, so -2.5 gives -2, while trunc goes down, so -2.5 gives -3. Comparisons give 1 or 0
// and bind tighter than +, so 1 + 2 > 1 is 1 + 1 = 2. A number ends at its second dot, so 1.2.3 is
// 1.2.
TEST(NumerixEvaluate, NumbersAndOperators) {
  struct Case {
    const char* expression;
    double expected;
  } cases[] = {
      {"5-2*1-3*1", 0},
      {"7 / 0", 0},
      {"0 / 0", 0},
      {"7 / 2", 3.5},
      {"2 ^ 3", 8},
      {"2^3*4", 32},
      {"5 ms", 5000},
      {"2 s", 2000000},
      {"7 us", 7},
      {"1.5 s + 1", 1500001},
      {"round(2.5)", 3},
      {"round(0 - 2.5)", -2},
      {"trunc(0 - 2.5)", -3},
      {"trunc(2.9)", 2},
      {"3 == 3", 1},
      {"3 > 4", 0},
      {"3 < 4", 1},
      {"4 >= 4", 1},
      {"5 <= 4", 0},
      // Comparisons bind tighter than + and -.
      {"1 + 2 == 3", 1},
      {"1 + 2 > 1", 2},
      {"1.2.3", 1.2},
      {".5", 0.5},
      {"10 - 4 - 3", 3},
      {"24 / 4 / 2", 3},
      {"(1 + 2) * (3 + 4)", 21},
      {"huge / tiny", 0},
  };
  Engine en;
  // huge / tiny overflows, and division turns that into 0 instead of an error.
  en.e.setVariable("huge", new TDoubleVar(1e308));
  en.e.setVariable("tiny", new TDoubleVar(1e-308));
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(en.value(c.expression), c.expected) << c.expression;
}

TEST(NumerixEvaluate, DivisionFailuresGiveZeroWhileOutsideInfinitiesPass) {
  Engine en;
  en.e.setVariable("inf", new TDoubleVar(std::numeric_limits<double>::infinity()));
  en.e.setVariable("huge", new TDoubleVar(1e308));
  en.e.setVariable("tiny", new TDoubleVar(1e-308));
  EXPECT_EQ(en.value("inf / inf"), 0);
  EXPECT_EQ(en.value("huge / tiny"), 0);
  EXPECT_EQ(en.value("inf / 0"), 0);
  // Only a floating-point failure raised by the division becomes 0; an infinite operand divided by
  // 2 stays infinite.
  EXPECT_TRUE(std::isinf(en.value("inf / 2")));
  EXPECT_EQ(en.value("2 / inf"), 0);
  // inf - inf is an invalid operation, which only "/" forgives.
  EXPECT_EQ(en.error("inf - inf"), "TNumerix -> invalid floating-point operation in -");
  EXPECT_EQ(en.error("inf * 0"), "TNumerix -> invalid floating-point operation in *");
}

TEST(NumerixEvaluate, ComparisonsWithNaNFollowTheirNegations) {
  Engine en;
  en.e.setVariable("n", new TDoubleVar(std::nan("")));
  // n < 1 and n <= 1 give 1 although NaN compares false, so they act as the negations of >= and >.
  // > and >= give 0.
  EXPECT_EQ(en.value("n < 1"), 1);
  EXPECT_EQ(en.value("n <= 1"), 1);
  EXPECT_EQ(en.value("n > 1"), 0);
  EXPECT_EQ(en.value("n >= 1"), 0);
  EXPECT_EQ(en.value("n == n"), 0);
}

TEST(NumerixEvaluate, FailuresNameTheOperator) {
  struct Case {
    const char* expression;
    const char* message;
  } cases[] = {
      {"y = x + 1", "TNumerix::evaluate error in function +"},
      {"x = -5", "TNumerix::evaluate error in function -"},
      {"-5", "TNumerix::evaluate error in function -"},
      {"+", "TNumerix::evaluate error in function +"},
      {"\"text\" + 1", "TNumerix::evaluate error in function +"},
      {"round(\"a\")", "TNumerix::evaluate error in function round"},
      {"max(3)", "TNumerix::evaluate error in function max"},
      {"E{5}", "TNumerix::evaluate error in function {"},
  };
  // Undefined names, missing operands, strings in arithmetic, a number where a series is needed
  // and an empty series all fail with the operator's name. The stack is left empty.
  Engine en;
  en.e.setVariable("E", new TMapVar());
  for (const auto& c : cases) {
    EXPECT_EQ(en.error(c.expression), c.message) << c.expression;
    EXPECT_TRUE(en.e.stack().empty());
  }
}

TEST(NumerixEvaluate, FloatingPointErrorsEndTheEvaluationExceptInDivision) {
  struct Case {
    const char* expression;
    const char* message;
  } cases[] = {
      {"big * big", "TNumerix -> floating-point overflow in *"},
      {"huge + huge", "TNumerix -> floating-point overflow in +"},
      {"0 - huge - huge", "TNumerix -> floating-point overflow in -"},
      {"10 ^ 400", "TNumerix -> floating-point overflow in ^"},
      {"(0 - 8) ^ 0.5", "TNumerix -> invalid floating-point operation in ^"},
      {"0 ^ (0 - 1)", "TNumerix -> floating-point division by zero in ^"},
      {"huge ms", "TNumerix -> floating-point overflow in ms"},
      {"huge s", "TNumerix -> floating-point overflow in s"},
      {"\"a 1e999\"", "TNumerix::evaluate -> number 1e999\" out of range"},
  };
  // Overflow, invalid operations and division by zero in any operator other than / end the
  // evaluation with a message naming it. The quoted-text case reports the number as it was read,
  // trailing quote included.
  Engine en;
  en.e.setVariable("big", new TDoubleVar(1e200));
  en.e.setVariable("huge", new TDoubleVar(1e308));
  en.e.setVariable("tiny", new TDoubleVar(1e-300));
  for (const auto& c : cases) EXPECT_EQ(en.error(c.expression), c.message) << c.expression;
  // Underflow passes silently.
  EXPECT_EQ(en.value("tiny * tiny"), 0.0);
}

TEST(NumerixEvaluate, NamesThatLookLikeSpecialNumbersStayNames) {
  double v = 0;
  // Words spelled like special values, a leading exponent and a lone dot are not numbers, so they
  // remain names.
  for (const char* name : {"Inflection", "inf", "nan", "INF", "e5", "."})
    EXPECT_FALSE(TNumerix::isNumber(name, v)) << name;
  // A trailing quote after the digits is accepted: 1e5" gives 100000.
  EXPECT_TRUE(TNumerix::isNumber("1e5\"", v));
  EXPECT_EQ(v, 1e5);
  Engine en;
  en.e.evaluate("Inflection = 4");
  EXPECT_EQ(en.value("Inflection * 2"), 8);
  // inf is an undefined name here, so + fails rather than producing infinity.
  EXPECT_EQ(en.error("inf + 1"), "TNumerix::evaluate error in function +");
}

TEST(NumerixEvaluate, NumberTextIgnoresTheUserLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The current LC_NUMERIC name is copied before switching, since the string setlocale returns can
  // be overwritten by the next call.
  std::string saved = previous ? previous : "C";
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_NUMERIC, name)) {
      switched = true;
      break;
    }
  Engine en;
  double v = en.value("1.25 * 2");
  // The locale is restored before any check, so later tests run in the original locale.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(v, 2.5);
  // Without a decimal-comma locale the parse ran in the original locale and proves nothing, so the
  // test is marked skipped.
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
}

TEST(NumerixVariables, AssignmentDeclarationAndLifetime) {
  Engine en;
  // Assignment consumes both operands and leaves nothing on the stack.
  en.e.evaluate("x = 2 * 3");
  EXPECT_TRUE(en.e.stack().empty());
  EXPECT_EQ(en.value("x"), 6);
  en.e.evaluate("x = 1");
  en.e.evaluate("x = 2");
  EXPECT_EQ(en.value("x"), 2);
  // Both sides numbers: nothing changes, nothing stays on the stack.
  en.e.evaluate("3 = 4");
  EXPECT_TRUE(en.e.stack().empty());
  // double declares a variable holding 0, and declaring the same name again fails.
  en.e.evaluate("double d");
  EXPECT_EQ(en.value("d"), 0);
  EXPECT_EQ(en.error("double d"), "TNumerix::evaluate error in function double");
  en.e.evaluate("x");
  en.e.clearStack();
  kw::TNumerixVar* v = nullptr;
  ASSERT_TRUE(en.e.findVariable("x", v));
  // After the pushed copy of x is cleared, the engine's own reference is the only one left.
  EXPECT_EQ(v->refCount(), 1);
  en.e.clearVariables();
  EXPECT_FALSE(en.e.findVariable("x", v));
  // A literal is a string value; surplus values stay.
  en.e.evaluate("\"abc\" 1");
  ASSERT_EQ(en.e.stack().size(), 2u);
  // stackAt(1) is one below the top, where the first pushed value "abc" lies.
  EXPECT_EQ(en.e.stackAt(1)->typeName(), "string");
  EXPECT_EQ(dynamic_cast<kw::TStringVar*>(en.e.stackAt(1))->text, "abc");
  en.e.clearStack();
  // The empty expression leaves the stack as it was.
  en.e.evaluate("7");
  en.e.evaluate("");
  EXPECT_EQ(en.e.stack().size(), 1u);
}

TEST(NumerixVariables, TypedPops) {
  Engine en;
  TDoubleVar* d = nullptr;
  // popDouble fails on an empty stack.
  EXPECT_FALSE(kw::popDouble(en.e.stack(), d));
  en.e.evaluate("1 name");
  // The top is the name, so popDouble fails and leaves d null, yet still removes the top, leaving
  // only 1.
  EXPECT_FALSE(kw::popDouble(en.e.stack(), d));
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(en.e.stack().size(), 1u);
  kw::TNamedVar* n = nullptr;
  // popNamed fails on the number, and that number is removed too.
  EXPECT_FALSE(kw::popNamed(en.e.stack(), n));
  EXPECT_TRUE(en.e.stack().empty());
  en.e.evaluate("who");
  ASSERT_TRUE(kw::popNamed(en.e.stack(), n));
  EXPECT_EQ(n->name, "who");
  // A named value records the engine that produced it, and the caller releases the popped
  // reference.
  EXPECT_EQ(n->owner, &en.e);
  n->release();
}

// Ties go to the later time, times outside the range clamp to the first or last index, and an
// empty series gives -1. Distances are worked out beyond 32 bits: from 1073741824 the distance to
// 0 is 1073741824 but to 2147483647 only 1073741823, so index 2 wins.
TEST(NumerixSeries, NearestIndexAndTypeName) {
  struct Case {
    std::vector<int> times;
    int time;
    int index;
  } cases[] = {
      {{10, 20}, 15, 1},
      {{10, 20}, 14, 0},
      {{10, 20}, -5, 0},
      {{10, 20}, 100, 1},
      {{10, 20, 30}, 25, 2},
      {{10, 20, 30, 40}, 21, 1},
      {{42}, -1000000, 0},
      {{}, 5, -1},
      // Distances that do not fit 32 bits.
      {{-2000000000, 2000000000}, 2147483647, 1},
      {{-2000000000, 2000000000}, -2147483647 - 1, 0},
      {{-2147483647 - 1, 0, 2147483647}, 1073741824, 2},
  };
  for (const auto& c : cases) {
    TMapVar m;
    for (int t : c.times) m.add(t, new TDoubleVar(t));
    EXPECT_EQ(m.nearestIndex(c.time), c.index) << c.time;
  }
  kw::TRef<TMapVar> m(new TMapVar());
  EXPECT_EQ(m->typeName(), "map");
  EXPECT_EQ(m->size(), 0);
  EXPECT_EQ(m->byTime(3), nullptr);
  m->add(30, new TDoubleVar(1));
  // The type name follows the earliest element, so adding a string at time 10, before 30, makes it
  // map[string].
  EXPECT_EQ(m->typeName(), "map[double]");
  m->add(10, new kw::TStringVar("s"));
  EXPECT_EQ(m->typeName(), "map[string]");
}

TEST(NumerixSeries, AddIndexCloneAndRelease) {
  kw::TRef<TMapVar> m(new TMapVar());
  auto* a = new TDoubleVar(1);
  m->add(10, a);
  auto* dup = new TDoubleVar(2);
  try {
    // A duplicate time throws, and the rejected element keeps only the caller's reference.
    m->add(10, dup);
    ADD_FAILURE() << "duplicate time accepted";
  } catch (const kw::Exception& ex) {
    EXPECT_STREQ(ex.what(), "TVectorVar::add -> time is exist");
  }
  EXPECT_EQ(m->size(), 1);
  EXPECT_EQ(dup->refCount(), 1);
  dup->release();
  for (int i : {-1, 1}) {
    try {
      // With one element, both -1 and 1 are out of range.
      m->byIndex(i);
      ADD_FAILURE() << i;
    } catch (const kw::Exception& ex) {
      EXPECT_STREQ(ex.what(), "TVectorVar::byIndex -> index out of range");
    }
  }
  // clone copies the elements: changing the cloned element at index 0 leaves a at 1. The test
  // releases the element byIndex returned.
  kw::TRef<TMapVar> copy(dynamic_cast<TMapVar*>(m->clone()));
  ASSERT_TRUE(copy);
  kw::TNumerixVar* c0 = copy->byIndex(0);
  EXPECT_NE(c0, a);
  dynamic_cast<TDoubleVar*>(c0)->value = 99;
  c0->release();
  EXPECT_EQ(a->value, 1);
  // The series owns one reference of each element.
  a->addRef();
  m.reset();
  // After reset drops the series, a keeps only the reference added here.
  EXPECT_EQ(a->refCount(), 1);
  a->release();
}

// Times are 10, 20 and 30, and max returns the time of the first largest value. integral(F, 10,
// 30) for 1, 3, 5 is 60, matching trapezoids: (1+3)/2*10 + (3+5)/2*10, and average divides by the
// span, 60 / 20 = 3. integral gives 0 with no sample inside or reversed bounds, and average gives
// 0 for reversed bounds, while maxi accepts them. F{a+b} is F{1} + 14 = 15, F{(a+b)} is F{15} = 3,
// and F{0.02 ms} is F{20} = 3.
TEST(NumerixSeries, FunctionsOverF) {
  struct Case {
    std::vector<double> values;
    const char* expression;
    double expected;
  } cases[] = {
      {{1, 5, 5}, "max(F)", 20},
      {{1, 2, 3}, "F{24}", 2},
      {{1, 2, 3}, "F{26}", 3},
      {{1, 2, 3}, "F{25}", 3},
      {{-3, -1, -2}, "max(F)", 20},
      {{-3, -1, -2}, "maxi(F, 10, 30)", 10},
      {{1, 7, 3}, "maxi(F, 30, 10)", 20},
      {{1, 7, 9}, "maxi(F, 0, 25)", 20},
      {{1, 7, 3}, "maxi(F, 21, 29)", 21},
      {{1, 3, 5}, "integral(F, 10, 30)", 60},
      {{1, 3, 5}, "integral(F, 12, 14)", 0},
      {{1, 3, 5}, "integral(F, 30, 10)", 0},
      {{1, 3, 5}, "average(F, 10, 30)", 3},
      {{1, 3, 5}, "average(F, 9.9, 9.9)", 1},
      {{1, 3, 5}, "average(F, 30, 10)", 0},
      {{1, 3, 5}, "F{a+b}", 1 + 14},
      {{1, 3, 5}, "F{(a+b)}", 3},
      {{1, 3, 5}, "F{(max(F))} - F{10 us}", 4},
      {{1, 3, 5}, "F{0.02 ms}", 3},
  };
  for (const auto& c : cases) {
    Engine en({10, 20, 30}, c.values);
    en.e.setVariable("a", new TDoubleVar(1));
    en.e.setVariable("b", new TDoubleVar(14));
    EXPECT_DOUBLE_EQ(en.value(c.expression), c.expected) << c.expression;
  }
}

TEST(NumerixSeries, AssignmentCopiesTheElementWhileTheNumberFormChangesIt) {
  Engine en({10, 20, 30}, {1, 2, 3});
  // x receives a copy of the element at 20, so giving x a new value leaves F unchanged.
  en.e.evaluate("x = F{15}");
  en.e.evaluate("x = 40");
  EXPECT_EQ(en.value("F{15}"), 2);
  // Assigning to F{15} writes into the element nearest 15, the one at 20, and x keeps 40.
  en.e.evaluate("F{15} = 7");
  EXPECT_EQ(en.value("F{20}"), 7);
  EXPECT_EQ(en.value("x"), 40);
}

TEST(NumerixSeries, ElementsAndTimesAreChecked) {
  // The type name comes from the earliest element only: a later text must not be read as a
  // number.
  Engine en;
  auto* f = new TMapVar();
  f->add(10, new TDoubleVar(1));
  f->add(20, new kw::TStringVar("x"));
  en.e.setVariable("F", f);
  for (const char* expression : {"max(F)", "maxi(F, 0, 30)", "integral(F, 0, 30)", "average(F, 0, 30)"})
    EXPECT_NE(en.error(expression).find("TNumerix::evaluate error in function"), std::string::npos)
        << expression;
  // Within the range that holds only numbers the functions still work.
  EXPECT_EQ(en.value("average(F, 0, 12)"), 1);

  Engine times({10, 20}, {1, 2});
  // 3000 s is 3000000000 microseconds, beyond the 32-bit time range, so each of these fails with a
  // message starting with this text.
  const std::string outOfRange = "TNumerix -> time";
  for (const char* expression : {"F{3000 s}", "maxi(F, 0, 10000 s)", "integral(F, 0 - 10000 s, 5)",
                                 "average(F, 5, 2148 s)"})
    EXPECT_EQ(times.error(expression).rfind(outOfRange, 0), 0u) << expression;
  // 2147 s is 2147000000, still inside the range, and its nearest time is 20.
  EXPECT_EQ(times.value("F{2147 s}"), 2);
}

TEST(NumerixSeries, IntegralOverflowIsAnError) {
  // 1e300 over a span of 2000000000 overflows the integral.
  Engine en({0, 2000000000}, {1e300, 1e300});
  EXPECT_EQ(en.error("integral(F, 0, 2000000000)"), "TNumerix -> floating-point overflow in integral");
  // These values average to 1.7e308, which fits a double, yet the call still reports overflow.
  Engine avg({0, 10}, {1.7e308, 1.7e308});
  EXPECT_EQ(avg.error("average(F, 0, 10)"), "TNumerix -> floating-point overflow in average");
}

TEST(NumerixLog, EvaluateWritesExpressionAndPostfix) {
  std::string path = ::testing::TempDir() + "numerix_log_" + std::to_string(::getpid()) + ".txt";
  // openLogFile reports success as 1.
  ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
  {
    // The engine lives in its own scope, so it is gone before the log is closed.
    Engine en;
    en.e.evaluate("");
    en.e.evaluate("1+2");
  }
  kw::closeLogFile();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  // Even the empty expression writes both lines, each ended by CR LF.
  EXPECT_NE(log.find("TNumerix::evaluate -> \r\npostfix -> \r\n"), std::string::npos);
  EXPECT_NE(log.find("TNumerix::evaluate -> 1+2\r\npostfix -> 1 2 + \r\n"), std::string::npos);
  std::remove(path.c_str());
}

}  // namespace
