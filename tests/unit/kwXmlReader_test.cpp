#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"
#include "core/kwXmlReader.h"

namespace {

// Writes every event as one short line, so a whole parse compares as one text.
class Recorder : public kw::TXmlEvent {
public:
  void startTag(const std::string& n) override { log += "<" + n + "\n"; }
  void endTag(const std::string& n) override { log += ">" + n + "\n"; }
  void prologStart() override { log += "?{\n"; }
  void prologEnd() override { log += "?}\n"; }
  void comment(const std::string& c) override { log += "!" + c + "|\n"; }
  void text(const std::string& t) override { log += "T" + t + "|\n"; }
  void attribute(const std::string& n, const std::string& v) override { log += "@" + n + "=" + v + "|\n"; }
  std::string log;
};

struct Case {
  std::string input;
  const char* events;  // everything sent, also before an error
  const char* error;   // "" when the parse succeeds
};

// Parses the input and returns the events; the error message (or "") goes to error.
std::string parse(const std::string& input, std::string& error) {
  Recorder r;
  kw::TXmlReader reader;
  reader.setEvents(&r);
  error.clear();
  try {
    reader.parseBuffer(input.data(), static_cast<int>(input.size()));
  } catch (const kw::Exception& e) {
    error = e.what();
  }
  return r.log;
}

// Each case's events and error, as the reader reports them.
template <size_t N>
void expectEvents(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parse(c.input, error), c.events) << c.input;
    EXPECT_EQ(error, c.error) << c.input;
  }
}

TEST(XmlReader, AcceptedSubset) {
  const Case cases[] = {
      {"<a x='1' y = \"2\"/>", "<a\n@x=1|\n@y=2|\n>a\n", ""},
      {"<a x='1'y='2'></a>", "<a\n@x=1|\n@y=2|\n>a\n", ""},
      {"<a x='say \"hi\"' y=\"it's\"/>", "<a\n@x=say \"hi\"|\n@y=it's|\n>a\n", ""},
      {"<a>  hello  </a>", "<a\nThello  |\n>a\n", ""},
      {"<a>\n<b/>\n</a>", "<a\n<b\n>b\n>a\n", ""},
      {"<a>x<b/>y</a>", "<a\nTx|\n<b\n>b\nTy|\n>a\n", ""},
      {"<a>1 &lt; 2</a>", "<a\nT1 &lt; 2|\n>a\n", ""},
      {"<A1:b_2 c:d_3='v'/>", "<A1:b_2\n@c:d_3=v|\n>A1:b_2\n", ""},
      {"<a></ a >", "<a\n>a\n", ""},
      {"< a/>", "<a\n>a\n", ""},
      {"<!---->", "!|\n", ""},
      {"<a><!-- c --></a>", "<a\n! c |\n>a\n", ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>",
       "?{\n@version=1.0|\n@encoding=UTF-8|\n?}\n<a\n>a\n", ""},
      {"", "", ""},
      {" \n\t\r ", "", ""},
      // an end tag with nothing open passes unchecked
      {"</x><a/>", ">x\n<a\n>a\n", ""},
      // the reader itself lets a repeated attribute through
      {"<a x='1' x='2'/>", "<a\n@x=1|\n@x=2|\n>a\n", ""},
  };
  expectEvents(cases);
}

// A CDATA section is text, its bytes exactly as they stand ('<', '>', '&', blanks and
// non-ASCII bytes included). Texts and sections next to each other are one text; blanks
// alone between a section and a tag are dropped, as blanks alone between tags are.
TEST(XmlReader, CdataSectionsAreReadAsText) {
  const Case cases[] = {
      {"<name><![CDATA[Track 1]]></name>", "<name\nTTrack 1|\n>name\n", ""},
      {"<a><![CDATA[<b>&amp; ]] > ]]]></a>", "<a\nT<b>&amp; ]] > ]|\n>a\n", ""},
      {"<a><![CDATA[]]></a>", "<a\nT|\n>a\n", ""},
      {"<a>\n  <![CDATA[ Track 1 ]]>\n</a>", "<a\nT Track 1 |\n>a\n", ""},
      {"<a>x <![CDATA[y]]> z</a>", "<a\nTx y z|\n>a\n", ""},
      {"<a><![CDATA[x]]]]><![CDATA[>]]></a>", "<a\nTx]]>|\n>a\n", ""},
      {"<a><![CDATA[\xC3\xA9t\xC3\xA9\n]]>\xC3\xA9x</a>", "<a\nT\xC3\xA9t\xC3\xA9\n\xC3\xA9x|\n>a\n", ""},
      {"<a><![CDATA[x]]><!--c--><![CDATA[y]]></a>", "<a\nTx|\n!c|\nTy|\n>a\n", ""},
      {"<a><![CDATA[x]]> <b/>y</a>", "<a\nTx|\n<b\n>b\nTy|\n>a\n", ""},
      {"<![CDATA[top]]>", "Ttop|\n", ""},
      // the text goes out before the tag that fails
      {"<a><![CDATA[x]]></b>", "<a\nTx|\n", "TXmlReader::parseEndTag -> a != b"},
  };
  expectEvents(cases);
  // A tree keeps the section as its element's text.
  kw::TXmlTree tree;
  const std::string doc = "<gpx><trk><name><![CDATA[2014-05-06_132925]]></name></trk></gpx>";
  kw::TMStream m(static_cast<int>(doc.size()));
  m.write(doc.data(), static_cast<int>(doc.size()));
  m.seek(0, 0);
  tree.load(&m);
  EXPECT_EQ((*(*(*&tree)["gpx"])["trk"])["name"]->text, "2014-05-06_132925");
  // parseCdata on its own gives the section's text.
  Recorder r;
  kw::TXmlReader reader;
  reader.setEvents(&r);
  reader.parseCdata("<![CDATA[a<b]]>");
  EXPECT_EQ(r.log, "Ta<b|\n");
  EXPECT_THROW(reader.parseCdata("<![CDATA[a"), kw::Exception);
}

TEST(XmlReader, NonAsciiBytesCountAsBlanksOnlyWhereBlanksAreSkipped) {
  const Case cases[] = {
      {"\xEF\xBB\xBF<a/>", "<a\n>a\n", ""},
      {"<a>\xC3\xA9t\xC3\xA9</a>", "<a\nTt\xC3\xA9|\n>a\n", ""},
      {"<a\xC2\xA0x='\xC3\xA9'/>", "<a\n@x=\xC3\xA9|\n>a\n", ""},
  };
  expectEvents(cases);
}

TEST(XmlReader, ZeroByteEndsTheDocumentWhereATokenWouldStart) {
  std::string error;
  EXPECT_EQ(parse(std::string("<a/>\0<<garbage", 14), error), "<a\n>a\n");
  EXPECT_EQ(error, "");
  EXPECT_EQ(parse(std::string("<a>\0</a>", 8), error), "<a\n");
  EXPECT_EQ(error, "TXmlReader::parse --> TagStack not empty");
  // inside a text a zero byte is kept
  EXPECT_EQ(parse(std::string("<a>x\0y</a>", 10), error), std::string("<a\nTx\0y|\n>a\n", 12));
  EXPECT_EQ(error, "");
}

TEST(XmlReader, MalformedDocumentsFailWithTheirMessage) {
  const Case cases[] = {
      {"<a x='1>2'/>", "<a\n", "TXmlReader::parseAttribute -> expect ''"},
      {"<a x=1/>", "<a\n", "TXmlReader::parseAttribute -> expect ''"},
      {"<a x='1\"/>", "<a\n", "TXmlReader::parseAttribute -> expect ''"},
      {"<a x/>", "<a\n", "TXmlReader::parseAttribute -> expect '='"},
      {"<a data-x='1'/>", "<a\n", "TXmlReader::parseAttribute -> expect '='"},
      {"<my-tag/>", "<my\n", "TXmlReader::parseTag -> expect '>' or '/>'"},
      {"<a.b/>", "<a\n", "TXmlReader::parseTag -> expect '>' or '/>'"},
      {"<a/ >", "<a\n", "TXmlReader::parseTag -> expect '>' or '/>'"},
      {"<a<b>>", "<a\n", "TXmlReader::parseTag -> expect '>' or '/>'"},
      {"<?pi x?>", "", "TXmlReader::parseTag --> name is empty"},
      {"<!ELEMENT a>", "", "TXmlReader::parseTag --> name is empty"},
      {"<a></b>", "<a\n", "TXmlReader::parseEndTag -> a != b"},
      {"<a><b></a>", "<a\n<b\n", "TXmlReader::parseEndTag -> b != a"},
      {"<a>", "<a\n", "TXmlReader::parse --> TagStack not empty"},
      {"<a/>x", "<a\n>a\n", "TXmlReader::readToken --> stream is empty"},
      {"<a>text", "<a\n", "TXmlReader::readToken --> stream is empty"},
      {"<a x='1'", "", "TXmlReader::readToken --> stream is empty"},
      {"<!-- a > b -->", "! a |\n", "TXmlReader::parseComment -> expect '-->'"},
      {"<!-- a -- b -->", "! a |\n", "TXmlReader::parseComment -> expect '-->'"},
      {"<?xml-stylesheet href='a'?>", "?{\n?}\n", "TXmlReader::parseProlog -> expect '?>'"},
      {"<?xml version='1.0'>", "?{\n@version=1.0|\n?}\n", "TXmlReader::parseProlog -> expect '?>'"},
      {"<!DOCTYPE a>", "", "TXmlReader::parseDoctype -> is not implementation"},
      // a CDATA section runs to its "]]>"; the name is written in capitals
      {"<a><![CDATA[x]]</a>", "<a\n", "TXmlReader::readToken --> stream is empty"},
      {"<a><![CDATA[x", "<a\n", "TXmlReader::readToken --> stream is empty"},
      {"<a><![CDAT", "<a\n", "TXmlReader::readToken --> stream is empty"},
      {"<a><![cdata[x]]></a>", "<a\n", "TXmlReader::parseTag --> name is empty"},
  };
  expectEvents(cases);
}

TEST(XmlReader, HostileInputIsRefusedWithoutCrashing) {
  std::string error;
  // nesting far deeper than any file of ours stops at the depth limit
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  parse(deep, error);
  EXPECT_EQ(error, "TXmlReader::parseTag --> elements nested too deep");

  // a long name is read whole
  std::string longName(1 << 20, 'n');
  EXPECT_EQ(parse("<" + longName + "/>", error), "<" + longName + "\n>" + longName + "\n");
  EXPECT_EQ(error, "");

  // unterminated constructs at the end of a large input
  parse("<a x='" + std::string(1 << 20, 'v'), error);
  EXPECT_EQ(error, "TXmlReader::readToken --> stream is empty");
  parse("<a>" + std::string(1 << 20, '<'), error);
  EXPECT_EQ(error, "TXmlReader::readToken --> stream is empty");

  // one token larger than the limit
  parse("<a>" + std::string(kw::TXmlReader::kMaxToken + 1, 'x') + "</a>", error);
  EXPECT_EQ(error, "TXmlReader::readToken --> token too long");
  // a CDATA section, and a text made of several pieces, are held to the same limit
  parse("<a><![CDATA[" + std::string(kw::TXmlReader::kMaxToken, 'x') + "]]></a>", error);
  EXPECT_EQ(error, "TXmlReader::readToken --> token too long");
  const std::string half(kw::TXmlReader::kMaxToken / 2 + 1, 'x');
  parse("<a>" + half + "<![CDATA[" + half + "]]></a>", error);
  EXPECT_EQ(error, "TXmlReader::readToken --> token too long");
  parse("<a><![CDATA[x]]>" + std::string(kw::TXmlReader::kMaxToken + 1, ' ') + "y</a>", error);
  EXPECT_EQ(error, "TXmlReader::readToken --> token too long");
  // an unclosed section at the end of a large input
  parse("<a><![CDATA[" + std::string(1 << 20, ']'), error);
  EXPECT_EQ(error, "TXmlReader::readToken --> stream is empty");
}

TEST(XmlReader, ParsesWithoutSinkAndCloneHasNone) {
  kw::TXmlReader reader;
  const std::string doc = "<a x='1'><b/>t</a>";
  EXPECT_NO_THROW(reader.parseBuffer(doc.data(), static_cast<int>(doc.size())));

  Recorder r;
  reader.setEvents(&r);
  kw::TBase* copy = reader.clone();
  auto* other = dynamic_cast<kw::TXmlReader*>(copy);
  ASSERT_NE(other, nullptr);
  other->parseBuffer(doc.data(), static_cast<int>(doc.size()));
  EXPECT_EQ(r.log, "");
  delete copy;
}

TEST(XmlReader, LexModes) {
  kw::TXmlReader reader;
  struct LexCase {
    const char* token;
    int start, mode;
    const char* result;
    int end;
  };
  const LexCase cases[] = {
      {"<  ab1:_ x", 1, kw::TXmlReader::lexName, "ab1:_", 8},
      {"<a  />", 2, kw::TXmlReader::lexSymbol, "/>", 6},
      {"<a  x", 2, kw::TXmlReader::lexDelimiter, "", 4},
      {"<a = 'x", 2, kw::TXmlReader::lexDelimiter, "=", 4},
      {"<a  ?>", 2, kw::TXmlReader::lexTwo, "?>", 6},
      {"<a?", 2, kw::TXmlReader::lexTwo, "?", 3},
      {"<!-- x -->", 4, kw::TXmlReader::lexComment, " x ", 7},
      {"<!-- x >", 4, kw::TXmlReader::lexComment, " x ", 7},
      {"<!-- x -->", 7, kw::TXmlReader::lexThree, "-->", 10},
      {"<!-->", 4, kw::TXmlReader::lexThree, ">", 5},
  };
  for (const auto& c : cases) {
    int pos = c.start;
    EXPECT_EQ(reader.lex(c.token, pos, c.mode), c.result) << c.token << " mode " << c.mode;
    EXPECT_EQ(pos, c.end) << c.token << " mode " << c.mode;
  }
  // the value runs to the quote that opened it
  int pos = 3;
  EXPECT_EQ(reader.lex("<a '", pos, kw::TXmlReader::lexDelimiter), "'");
  pos = 0;
  EXPECT_EQ(reader.lex("x\"y'z", pos, kw::TXmlReader::lexValue), "x\"y");
  EXPECT_EQ(pos, 3);
}

// A document of a few hundred KiB whose tokens fall across every read-chunk boundary.
std::string bigDocument() {
  std::string doc = "<?xml version='1.0'?>\n<gpx>";
  for (int i = 0; i < 6000; ++i) {
    doc += "<trkpt lat=\"" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '5') +
           "\" lon='" + std::to_string(-i) + "'>";
    doc += std::string(static_cast<size_t>(i % 5), ' ') + "<ele>" + std::to_string(i * 3) + "</ele><!--" +
           std::string(static_cast<size_t>(i % 11), 'c') + "--></trkpt>\n";
  }
  return doc + "</gpx>\n";
}

TEST(XmlReader, StreamsGiveTheSameEventsAsMemory) {
  const std::string doc = bigDocument();
  ASSERT_GT(doc.size(), 3u * 65536u);
  std::string error;
  const std::string expected = parse(doc, error);
  ASSERT_EQ(error, "");

  kw::TMStream memory(static_cast<int>(doc.size()));
  memory.write(doc.data(), static_cast<int>(doc.size()));
  memory.seek(0, 0);
  Recorder fromMemory;
  kw::TXmlReader reader;
  reader.setEvents(&fromMemory);
  reader.parse(&memory);
  EXPECT_EQ(fromMemory.log, expected);
  EXPECT_TRUE(memory.eof());

  const std::string path = std::string(VX_BINARY_DIR) + "/kwXmlReader_test_big." + std::to_string(::getpid()) + ".xml";
  {
    kw::TFStream out(path, "w");
    out.write(doc.data(), static_cast<int>(doc.size()));
  }
  kw::TFStream in(path, "r");
  Recorder fromFile;
  reader.setEvents(&fromFile);
  reader.parse(&in);
  EXPECT_EQ(fromFile.log, expected);
  std::remove(path.c_str());
}

// The same bytes in a memory stream (read in place) and in a file (read in chunks).
std::unique_ptr<kw::TStream> streamOf(const std::string& bytes, bool file) {
  if (!file) {
    auto m = std::make_unique<kw::TMStream>(static_cast<int>(bytes.size()));
    m->write(bytes.data(), static_cast<int>(bytes.size()));
    m->seek(0, 0);
    return m;
  }
  const std::string path = std::string(VX_BINARY_DIR) + "/kwXmlReader_test_stream." + std::to_string(::getpid()) + ".xml";
  {
    kw::TFStream out(path, "w");
    out.write(bytes.data(), static_cast<int>(bytes.size()));
  }
  auto f = std::make_unique<kw::TFStream>(path, "r");
  std::remove(path.c_str());  // the open file stays readable
  return f;
}

TEST(XmlReader, StreamStopsJustAfterWhatWasRead) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file stream" : "memory stream");
    kw::TXmlReader reader;
    auto s = streamOf(std::string("  <a x='>'>text<b/>\0tail", 25), file);
    // a tag ends at its first balancing '>', the text before the next '<' (given back)
    EXPECT_EQ(reader.readToken(s.get()), "<a x='>");
    EXPECT_EQ(s->position(), 9);
    EXPECT_EQ(reader.readToken(s.get()), "'>text");
    EXPECT_EQ(s->position(), 15);
    EXPECT_EQ(reader.readToken(s.get()), "<b/>");
    EXPECT_EQ(reader.readToken(s.get()), "");
    EXPECT_EQ(s->position(), 20);

    // a whole parse also leaves the stream right after the zero byte that ended it
    auto d = streamOf(std::string("<a/>\0<b>", 8), file);
    reader.parse(d.get());
    EXPECT_EQ(d->position(), 5);
    // and a stream read to its end is at its end
    auto e = streamOf("<a>x</a>  ", file);
    reader.parse(e.get());
    EXPECT_TRUE(e->eof());
  }
}

// Tags, texts and values longer than the 64 KiB a stream is read in cross two or more
// reads; each arrives whole and the same as from memory, and so does what follows them.
TEST(XmlReader, TokensLongerThanAReadChunkArriveWhole) {
  const std::string value(150000, 'v'), text(140000, 't'), note(70000, 'n');
  std::string section(100000, 's');
  for (size_t i = 0; i < section.size(); i += 997) section.replace(i, 5, "]]<>]");
  const std::string doc = "<doc><a k='" + value + "' j=\"2\">" + text + "</a><!--" + note + "--><b x='1'/><c><![CDATA[" +
                          section + "]]>" + std::string(70000, ' ') + "t</c></doc>";
  std::string error;
  const std::string expected = parse(doc, error);
  ASSERT_EQ(error, "");
  ASSERT_NE(expected.find("@k=" + value + "|\n@j=2|\nT" + text + "|\n>a\n!" + note + "|\n<b\n@x=1|"),
            std::string::npos);
  ASSERT_NE(expected.find("<c\nT" + section + std::string(70000, ' ') + "t|\n>c\n"), std::string::npos);
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file stream" : "memory stream");
    auto s = streamOf(doc, file);
    Recorder r;
    kw::TXmlReader reader;
    reader.setEvents(&r);
    reader.parse(s.get());
    EXPECT_EQ(r.log, expected);
  }
}

// A section's "]]>" read across the boundary of two stream reads closes it there, at every
// split of its bytes (a ']' before it stays in the text).
TEST(XmlReader, CdataEndsAtItsCloseAlsoAcrossReads) {
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file stream" : "memory stream");
    for (size_t pad = 65536 - 16; pad < 65536 - 6; ++pad) {
      const std::string head = "<a><![CDATA[" + std::string(pad, 'p');
      const std::string doc = head + "]]]><b x='1'/></a>";
      std::string error;
      const std::string expected = parse(doc, error);
      ASSERT_EQ(error, "") << pad;
      ASSERT_EQ(expected, "<a\nT" + std::string(pad, 'p') + "]|\n<b\n@x=1|\n>b\n>a\n") << pad;
      auto s = streamOf(doc, file);
      Recorder r;
      kw::TXmlReader reader;
      reader.setEvents(&r);
      reader.parse(s.get());
      EXPECT_EQ(r.log, expected) << pad;
    }
  }
}

}  // namespace
