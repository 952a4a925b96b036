/*
 * Tests TFormulaList, which loads a protocol list naming a formula file and a binary program for
 * each entry, and then finds the formula tree whose program matches a measured TProtocol. Folder
 * builds a temporary program folder with formula and program files under protocols/, plus secret
 * files outside it. Its load turns a thrown kw::Exception into the message text. The tests cover
 * matching in list order, writing unmatched programs to protocols/unknown.pbin, rejecting bad
 * entries whole, size limits on program files, and the shared empty instance.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "formulas/kwFormulaList.h"
#include "core/kwUtils.h"
#include "vxPaths.h"

namespace {

using Bytes = std::vector<unsigned char>;
using verdanix::TFormulaList;
using verdanix::TProtocol;

// formulaOf reads the var attribute of the first FORMULA, which is how the tests tell which entry
// matched.
const char* kFormulas = "<NUMERIX><A type='none'><FORMULA var='x' term='1'/></A></NUMERIX>";
// LED levels, a delay of 1000 us, and one DMA measure of 3 samples 100 us apart.
const Bytes kProgramA = {3, 5, 12, 0x01, 0xF4, 0x02, 21, 1, 0, 0, 100, 0, 3, 0, 0};
// Four bytes long, unlike kProgramA, so the two programs never compare as the same size.
const Bytes kProgramB = {7, 9, 1, 2};

// Reads a whole file as bytes. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program folder with "config/protocols.xml" and the files of "protocols/".
struct Folder {
  vxtest::TempFolder tmp;
  // secret.xml and secret.pbin exist outside protocols/, so the escape cases in
  // BadEntriesEndTheLoadAndAreNeverHalfAdded name real files and still must fail.
  Folder() {
    vx::makeFolders(tmp.file("config"));
    vx::makeFolders(tmp.file("protocols/sub"));
    write("protocols/a.xml", "<NUMERIX><A type='none'><FORMULA var='a' term='1'/></A></NUMERIX>");
    write("protocols/b.xml", "<NUMERIX><A type='none'><FORMULA var='b' term='2'/></A></NUMERIX>");
    write("protocols/sub/c.xml", kFormulas);
    write("protocols/a.pbin", std::string(kProgramA.begin(), kProgramA.end()));
    write("protocols/b.pbin", std::string(kProgramB.begin(), kProgramB.end()));
    // Gives an entry whose program has zero length.
    write("protocols/empty.pbin", "");
    write("secret.xml", kFormulas);
    write("secret.pbin", std::string(kProgramB.begin(), kProgramB.end()));
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream out(tmp.file(name), std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Wraps the entries in a PROTOCOLS root, rewrites config/protocols.xml on each call, and returns
  // its path for TFormulaList::load.
  std::string list(const std::string& entries) {
    write("config/protocols.xml", "<?xml version='1.0'?><PROTOCOLS>" + entries + "</PROTOCOLS>");
    return tmp.file("config/protocols.xml");
  }
  // Loads, returning the error text or "".
  std::string load(TFormulaList& l, const std::string& entries) {
    try {
      l.load(list(entries));
    } catch (const kw::Exception& e) {
      return e.what();
    }
    return "";
  }
};

// Every measurement is named "m", unlike any entry, so matching here goes by program bytes alone.
TProtocol protocol(const Bytes& b) { return TProtocol("m", b.data(), static_cast<int>(b.size())); }

std::string formulaOf(kw::TXmlTree* tree) {
  if (!tree) return "(none)";
  // Walks NUMERIX, its first child, then that child's first FORMULA. A null tree gives "(none)".
  return (*(*(*tree)["NUMERIX"])[0])[0]->attributes["var"]->value;
}

TEST(FormulaList, LoadsEntriesAndFindsTheFirstMatchingProgram) {
  Folder f;
  TFormulaList l(f.tmp.path());
  ASSERT_EQ(f.load(l, "<A name='Alpha' numerix='a.xml' binary='a.pbin'/>"
                      "<B name='Beta' numerix='b.xml' binary='b.pbin'/>"
                      "<C name='Again' numerix='sub/c.xml' binary='a.pbin'/>"),
            "");
  // count and formulaTrees grow together, one per entry. The third entry reuses a.pbin with
  // another formula, yet kProgramA still gives "a": the first match in list order wins.
  ASSERT_EQ(l.count(), 3);
  ASSERT_EQ(l.formulaTrees.size(), 3u);
  EXPECT_EQ(l.protocols[0]->name, "Alpha");
  EXPECT_EQ(Bytes(l.protocols[0]->program, l.protocols[0]->program + l.protocols[0]->size), kProgramA);

  struct Case {
    Bytes measured;
    const char* formula;
  } cases[] = {
      {kProgramA, "a"},
      // other LED levels, an equal delay product, other last two DMA bytes: still Alpha
      {{3, 9, 12, 0x03, 0xE8, 0x01, 21, 1, 0, 0, 100, 0, 3, 7, 7}, "a"},
      {kProgramB, "b"},
      // an extra opcode or another sample count: unknown
      {{3, 5, 12, 0x01, 0xF4, 0x02, 21, 1, 0, 0, 100, 0, 4, 0, 0}, "(none)"},
      {{7, 9, 1, 2, 6}, "(none)"},
  };
  for (const auto& c : cases) {
    TProtocol m = protocol(c.measured);
    EXPECT_EQ(formulaOf(l.findFormula(&m)), c.formula);
  }
}

TEST(FormulaList, UnknownProgramIsWrittenAndReplacedEachTime) {
  Folder f;
  TFormulaList l(f.tmp.path());
  ASSERT_EQ(f.load(l, "<E name='Empty' numerix='a.xml' binary='empty.pbin'/>"), "");
  // A default TProtocol matches the entry built from empty.pbin, so an empty program is a valid
  // match.
  TProtocol empty;
  EXPECT_NE(l.findFormula(&empty), nullptr);

  const std::string unknown = f.tmp.file("protocols/unknown.pbin");
  TProtocol first = protocol(kProgramA);
  // A miss returns nullptr and writes the measured bytes to protocols/unknown.pbin, replacing what
  // the previous miss wrote.
  EXPECT_EQ(l.findFormula(&first), nullptr);
  EXPECT_EQ(readFile(unknown), std::string(kProgramA.begin(), kProgramA.end()));
  TProtocol second = protocol(kProgramB);
  EXPECT_EQ(l.findFormula(&second), nullptr);
  EXPECT_EQ(readFile(unknown), std::string(kProgramB.begin(), kProgramB.end()));

  // Without a list every program is unknown; an empty program gives an empty file.
  TFormulaList none(f.tmp.path());
  TProtocol nothing;
  EXPECT_EQ(none.findFormula(&nothing), nullptr);
  EXPECT_EQ(readFile(unknown), "");

  // A measurement without a protocol has no formulas and leaves the file alone.
  f.write("protocols/unknown.pbin", "kept");
  EXPECT_EQ(l.findFormula(nullptr), nullptr);
  EXPECT_EQ(readFile(unknown), "kept");
}

TEST(FormulaList, UnwritableUnknownFileIsLoggedNotThrown) {
  vxtest::TempFolder tmp;  // no "protocols" folder inside
  TFormulaList l(tmp.path());
  vxtest::CapturedLog log;
  TProtocol m = protocol(kProgramB);
  // Failing to write unknown.pbin is only logged. findFormula still returns nullptr instead of
  // throwing.
  EXPECT_EQ(l.findFormula(&m), nullptr);
  EXPECT_NE(log.text().find("TFormulaList::findFormula -> unknown protocol not saved"), std::string::npos);
}

TEST(FormulaList, UnknownOpcodeInAKnownProgramOfTheSameSizeReachesTheCaller) {
  Folder f;
  // The same size as kProgramB, so findFormula walks it against the measurement, and the exception
  // from that walk reaches the caller.
  f.write("protocols/bad.pbin", std::string("\x0b\x00\x00\x00", 4));
  TFormulaList l(f.tmp.path());
  ASSERT_EQ(f.load(l, "<X name='Bad' numerix='a.xml' binary='bad.pbin'/>"), "");
  TProtocol m = protocol(kProgramB);
  EXPECT_THROW(l.findFormula(&m), kw::Exception);
  // Other sizes are never walked.
  TProtocol other = protocol(kProgramA);
  EXPECT_EQ(l.findFormula(&other), nullptr);
}

TEST(FormulaList, DocumentsWithoutAListLoadNothing) {
  Folder f;
  TFormulaList l(f.tmp.path());
  f.write("config/other.xml", "<OTHER><A name='a' numerix='a.xml' binary='a.pbin'/></OTHER>");
  // A root other than PROTOCOLS loads without error and adds nothing. A missing file throws.
  EXPECT_NO_THROW(l.load(f.tmp.file("config/other.xml")));
  EXPECT_EQ(l.count(), 0);
  EXPECT_THROW(l.load(f.tmp.file("config/missing.xml")), kw::Exception);
}

TEST(FormulaList, BadEntriesEndTheLoadAndAreNeverHalfAdded) {
  // The comment node, lacking every attribute, reports numerix, so numerix is looked up first.
  // Each error is checked only as a prefix of the message.
  struct Case {
    const char* entry;
    const char* error;
  } cases[] = {
      {"<!-- a comment is an entry -->", "TXmlAttrList::operator[] attr: numerix not exist"},
      {"<X numerix='a.xml' binary='a.pbin'/>", "TXmlAttrList::operator[] attr: name not exist"},
      {"<X name='n' numerix='a.xml'/>", "TXmlAttrList::operator[] attr: binary not exist"},
      {"<X name='n' numerix='missing.xml' binary='a.pbin'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='a.xml' binary='missing.pbin'/>", "TFStream::open -> Cannot open file"},
      // names that leave the protocols folder fail like files that cannot be opened
      {"<X name='n' numerix='../secret.xml' binary='a.pbin'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='a.xml' binary='..\\secret.pbin'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='sub/../../secret.xml' binary='a.pbin'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='a.xml' binary='/etc/hostname'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='' binary='a.pbin'/>", "TFStream::open -> Cannot open file"},
      {"<X name='n' numerix='a.xml' binary='..'/>", "TFStream::open -> Cannot open file"},
  };
  for (const auto& c : cases) {
    Folder f;
    TFormulaList l(f.tmp.path());
    // Alpha always loads first, so the size checks show that a failing entry neither removes
    // earlier entries nor leaves a protocol without its formula tree.
    std::string error = f.load(l, std::string("<A name='Alpha' numerix='a.xml' binary='a.pbin'/>") + c.entry);
    // rfind(prefix, 0) == 0 holds just when the error text starts with the expected message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.entry << ": " << error;
    // The entry before stays, the bad one is not there in part.
    EXPECT_EQ(l.protocols.size(), 1u) << c.entry;
    EXPECT_EQ(l.formulaTrees.size(), 1u) << c.entry;
  }
}

TEST(FormulaList, ProgramFilesAreReadWholeAndBounded) {
  Folder f;
  // One byte over kMaxProgramSize is enough to make the load throw.
  f.write("protocols/huge.pbin", std::string(TFormulaList::kMaxProgramSize + 1, '\x06'));
  TFormulaList l(f.tmp.path());
  EXPECT_NE(f.load(l, "<X name='n' numerix='a.xml' binary='huge.pbin'/>"), "");
  EXPECT_EQ(l.count(), 0);
  // A folder is no program file.
  EXPECT_NE(f.load(l, "<X name='n' numerix='a.xml' binary='sub'/>"), "");
  // The same list, reused after a failed load, still has no entries.
  EXPECT_EQ(l.count(), 0);
}

TEST(FormulaList, InstanceIsOneEmptyList) {
  // Each call returns the same pointer, and that list starts with no entries.
  TFormulaList* a = TFormulaList::instance();
  EXPECT_EQ(a, TFormulaList::instance());
  EXPECT_EQ(a->count(), 0);
}

}  // namespace
