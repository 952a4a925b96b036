/*
 * Unit tests for TNumCmd, which reads formula commands from the NUMERIX element of an XML tree
 * into parallel per-formula lists. It appends each defined name to a caller's list of known names.
 * Loaded runs create with the log redirected to a temporary file, so a test can check both the
 * result and what was logged. The tests cover indexed commands that repeat over passes driven by
 * EXIST and NOEXIST conditions, where NUMERIX is looked for and attribute defaults. They also
 * cover all-or-nothing failure, the pass, formula and visit limits, and the helpers formatIndex
 * and toVarName.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formulas/kwNumCmd.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"

namespace {

using Names = std::vector<std::string>;

// Reads a formula set from document text, with the log captured.
struct Loaded {
  kw::TNumCmd cmd;
  Names known;
  std::string log;
  // known is taken by value and kept in the struct because create adds the names it defines to it,
  // and the tests then read those names.
  explicit Loaded(const std::string& document, Names k = {}) : known(std::move(k)) {
    kw::TXmlTree tree;
    tree.loadText(document);
    // The process id keeps log files of parallel runs apart. The log is opened before create and
    // closed before reading, so the captured text covers that call.
    std::string path = ::testing::TempDir() + "numcmd_log_" + std::to_string(::getpid()) + ".txt";
    kw::openLogFile(path.c_str());
    cmd.create(known, &tree);
    kw::closeLogFile();
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    log = text.str();
    std::remove(path.c_str());
  }
  // A failed create is detected only by its log line; the tests read no return value.
  bool failed() const { return log.find("TNumCmd::create can not create numerix command") != std::string::npos; }
  // Every list has one entry per formula.
  void expectParallel() const {
    size_t n = cmd.formulas.size();
    EXPECT_EQ(cmd.accuracy.size(), n);
    EXPECT_EQ(cmd.visible.size(), n);
    EXPECT_EQ(cmd.exported.size(), n);
    EXPECT_EQ(cmd.group.size(), n);
    EXPECT_EQ(cmd.frame.size(), n);
  }
};

std::string numerix(const std::string& body) { return "<NUMERIX>" + body + "</NUMERIX>"; }

// Plain command A defines P1 and P2. Indexed command B repeats with %d set to the pass number
// while P%d is known.
const char* kIndexedAfterPlain =
    "<A type='none'><FORMULA var='P1' term='1'/><FORMULA var='P2' term='2'/></A>"
    "<B type='index'><EXIST name='P%d'/><FORMULA var='Q%d' term='P%d*2'/></B>";

TEST(NumCmd, IndexedCommandRunsWhileItsConditionHolds) {
  Loaded l(numerix(kIndexedAfterPlain));
  // Pass 1 sees P1 and adds Q1, and pass 2 adds Q2. Pass 3 finds P3 unknown and ends B, giving
  // four formulas.
  EXPECT_EQ(l.cmd.formulas, (Names{"P1=1", "P2=2", "Q1=P1*2", "Q2=P2*2"}));
  EXPECT_EQ(l.known, (Names{"P1", "P2", "Q1", "Q2"}));
  l.expectParallel();
  EXPECT_FALSE(l.failed());

  // With the formula before the condition, pass 3 adds its formula before the command ends.
  Loaded before(numerix("<A type='none'><FORMULA var='P1' term='1'/><FORMULA var='P2' term='2'/></A>"
                        "<B type='x'><FORMULA var='Q%d' term='P%d*2'/><EXIST name='P%d'/></B>"));
  // Two formulas from A plus Q1, Q2 and Q3. The type x behaves as an indexed type here, just as
  // index and i do.
  EXPECT_EQ(before.cmd.size(), 5);
  EXPECT_EQ(before.cmd.formulas.back(), "Q3=P3*2");

  // NOEXIST ends a pass when the name is known.
  Loaded no(numerix("<B type='i'><NOEXIST name='R%d'/><FORMULA var='R%d' term='%d'/></B>"), {"R3"});
  EXPECT_EQ(no.cmd.formulas, (Names{"R1=1", "R2=2"}));
}

// Only a NUMERIX root counts. Nested inside another element or missing, nothing is read, yet
// neither case is logged as a failure. A leading prolog and comment are skipped, and a trailing
// empty NUMERIX adds nothing.
TEST(NumCmd, WhereTheSetIsFound) {
  struct Case {
    const char* document;
    int formulas;
  } cases[] = {
      {"<X><NUMERIX><A type='none'><FORMULA var='a' term='1'/></A></NUMERIX></X>", 0},
      {"<OTHER/>", 0},
      {"<?xml version='1.0'?><!-- c --><NUMERIX><A type='none'><FORMULA var='a' term='1'/></A></NUMERIX>", 1},
      {"<NUMERIX><A type='none'><FORMULA var='a' term='1'/></A></NUMERIX><NUMERIX/>", 1},
  };
  for (const auto& c : cases) {
    Loaded l(c.document);
    EXPECT_EQ(l.cmd.size(), c.formulas) << c.document;
    EXPECT_FALSE(l.failed()) << c.document;
  }
}

// Command A stops at its unknown Fm before x. In B, Fv/Fm is recorded under the known name FvLFm
// and the OTHER element and comments are passed over. EXIST FvLFm holds, while EXIST Fv/Fm fails,
// so never is dropped. C still runs, and type none leaves %d unformatted.
TEST(NumCmd, ConditionsStopOnlyTheirCommand) {
  Loaded l(numerix("<A type='none'><EXIST name='Fm'/><FORMULA var='x' term='1'/></A>"
                   "<!-- between -->"
                   "<B type='none'><FORMULA var='Fv/Fm' term='0.8'/><OTHER/><!-- c -->"
                   "<EXIST name='FvLFm'/><FORMULA var='ok' term='1'/>"
                   "<EXIST name='Fv/Fm'/><FORMULA var='never' term='1'/></B>"
                   "<C type='none'><FORMULA var='t%d' term='%d'/></C>"));
  EXPECT_EQ(l.cmd.formulas, (Names{"Fv/Fm=0.8", "ok=1", "t%d=%d"}));
  EXPECT_EQ(l.known, (Names{"FvLFm", "ok", "t%d"}));
  EXPECT_FALSE(l.failed());
}

TEST(NumCmd, AttributesAndDefaults) {
  Loaded l(numerix("<A type='none'>"
                   "<FORMULA var='a' term='1'/>"
                   "<FORMULA var='b' term='1' accuracy='abc' visible='yes' export='TRUE' group='12x'/>"
                   "<FORMULA var='c' term='1' accuracy='' visible='1' export='' group=''/>"
                   "<FORMULA var='frameA' term='1' accuracy='5'/>"
                   "<FORMULA var='Frame' term='1'/>"
                   "</A>"));
  ASSERT_EQ(l.cmd.size(), 5);
  // Defaults are accuracy 3, visible true, export false, group -1 and frame false. A present but
  // unparsable or empty accuracy gives 0, group 12x gives its leading 12, and an empty group gives
  // 0.
  EXPECT_EQ(l.cmd.accuracy, (std::vector<int>{3, 0, 0, 5, 3}));
  // visible='yes' and visible='1' both read as true, and export='TRUE' reads as true.
  EXPECT_EQ(l.cmd.visible, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(l.cmd.exported, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(l.cmd.group, (std::vector<int>{-1, 12, 0, -1, -1}));
  // frame is set by the var name: frameA sets it but Frame does not.
  EXPECT_EQ(l.cmd.frame, (std::vector<bool>{false, false, false, true, false}));
}

// Each bad body follows the valid command Z, so an error anywhere discards Z's formula too.
TEST(NumCmd, AnyErrorDiscardsTheWholeSetAndIsLoggedOnce) {
  const char* bad[] = {
      // a command without a type, after a good one
      "<A type='none'><FORMULA var='a' term='1'/></A><B><FORMULA var='b' term='2'/></B>",
      "<A type='none'><FORMULA term='1'/></A>",
      "<A type='none'><FORMULA var='a'/></A>",
      "<A type='none'><EXIST/></A>",
      // printf conversions other than integers in an indexed command
      "<A type='i'><EXIST name='P%s'/></A>",
      "<A type='i'><FORMULA var='a%n' term='1'/><EXIST name='x'/></A>",
      "<A type='i'><FORMULA var='a' term='%f'/><EXIST name='x'/></A>",
      "<A type='i'><FORMULA var='a%*d' term='1'/><EXIST name='x'/></A>",
      "<A type='i'><FORMULA var='a%ld' term='1'/><EXIST name='x'/></A>",
      "<A type='i'><FORMULA var='a%' term='1'/><EXIST name='x'/></A>",
      "<A type='i'><FORMULA var='a%1000d' term='1'/><EXIST name='x'/></A>",
      // indexed commands that never end
      "<A type='i'><FORMULA var='a%d' term='%d'/></A>",
      "<A type='i'><NOEXIST name='zz'/></A>",
      "<A type='i'></A>",
  };
  for (const char* body : bad) {
    Loaded l(numerix("<Z type='none'><FORMULA var='z' term='0'/></Z>" + std::string(body)));
    EXPECT_TRUE(l.cmd.empty()) << body;
    EXPECT_EQ(l.cmd.size(), 0) << body;
    l.expectParallel();
    EXPECT_TRUE(l.failed()) << body;
    // Searching again from just past the first hit must find nothing, so the failure is logged
    // once.
    size_t first = l.log.find("TNumCmd::create can not create");
    EXPECT_EQ(l.log.find("TNumCmd::create can not create", first + 1), std::string::npos) << body;
    // Names read before the error stay known.
    ASSERT_FALSE(l.known.empty()) << body;
    EXPECT_EQ(l.known.front(), "z");
  }
}

TEST(NumCmd, EndlessCommandStopsAtThePassLimit) {
  Loaded l(numerix("<A type='i'><FORMULA var='a%d' term='%d'/></A>"));
  // The endless command adds one known name per pass, numbered from 1, so the last is a followed
  // by kMaxPasses.
  EXPECT_EQ(static_cast<int>(l.known.size()), kw::TNumCmd::kMaxPasses);
  EXPECT_EQ(l.known.back(), "a" + std::to_string(kw::TNumCmd::kMaxPasses));
}

TEST(NumCmd, SetsBeyondTheLimitsAreRefused) {
  // 200 formulas a pass would pass the formula limit long before the pass limit.
  std::string body = "<A type='i'>";
  // Each pass adds 200 formulas, so 100000 formulas are reached after 500 passes.
  for (int i = 0; i < 200; ++i) body += "<FORMULA var='v" + std::to_string(i) + "_%d' term='%d'/>";
  Loaded l(numerix(body + "</A>"));
  EXPECT_TRUE(l.cmd.empty());
  EXPECT_TRUE(l.failed());
  EXPECT_NE(l.log.find("TNumCmd::create -> more than 100000 formulas"), std::string::npos);
  // Many conditions that never end a pass stop at the visit limit.
  std::string conditions = "<A type='i'>";
  // NOEXIST ends a pass only when its name is known, and n never becomes known.
  for (int i = 0; i < 2000; ++i) conditions += "<NOEXIST name='n'/>";
  Loaded c(numerix(conditions + "</A>"));
  EXPECT_NE(c.log.find("TNumCmd::create -> formula set too large"), std::string::npos);
}

TEST(FormatIndex, OnlyIntegerConversionsAndPercent) {
  struct Case {
    const char* format;
    int index;
    const char* expected;
  } cases[] = {
      {"P%d", 7, "P7"},        {"%d-%i", 3, "3-3"},   {"%03d", 5, "005"},  {"%-3d|", 5, "5  |"},
      {"%x%X%o", 26, "1a1A32"}, {"100%%", 1, "100%"}, {"plain", 1, "plain"}, {"%+d", 2, "+2"},
      {"%.2d", 4, "04"},       {"%d%d%d", 9, "999"},
  };
  // Width, precision and flags are honoured for d, i, x, X and o, every conversion takes the same
  // index, and %% yields one %.
  for (const auto& c : cases) EXPECT_EQ(kw::formatIndex(c.format, c.index), c.expected) << c.format;
  // Rejected: conversions that are not integers, length modifiers, * width or precision, a lone %
  // and positional arguments.
  for (const char* bad : {"%s", "%n", "%c", "%f", "%e", "%p", "%hd", "%lld", "%*d", "%.*d", "%", "a%", "%1$d"})
    EXPECT_THROW(kw::formatIndex(bad, 1), kw::Exception) << bad;
}

TEST(ToVarName, ReplacesOperatorCharacters) {
  struct Case {
    const char* label;
    const char* name;
  } cases[] = {
      {"Fv/Fm", "FvLFm"}, {"Fm+1 (dark)", "FmP1_ZdarkZ"}, {"a-b*c", "aMbKc"}, {"Fm'1", "Fm'1"}, {"", ""},
  };
  // / becomes L, + P, space _, parentheses Z, - M and * K. An apostrophe stays, and the empty
  // label gives the empty name.
  for (const auto& c : cases) EXPECT_EQ(kw::toVarName(c.label), c.name) << c.label;
}

}  // namespace
