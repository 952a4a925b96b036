/*
 * Tests TProtocol, which holds a named program of opcode bytes, and TProtocolParser, which walks
 * it. Each next returns one opcode, reads its parameter bytes into param, moves offset past them,
 * logs the step and gives -1 once the program is done; an unknown opcode or parameters cut off by
 * the end throw kw::Exception. The protocol tests check compare, which matches programs by their
 * measuring opcodes rather than byte for byte, as well as copying and assign.
 */
#include "formulas/kwProtocol.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "CapturedLog.h"

using verdanix::TProtocol;
using verdanix::TProtocolParser;

namespace {

// Each int is cut to its low byte; the name defaults to "P".
TProtocol program(std::initializer_list<int> bytes, const char* name = "P") {
  std::vector<unsigned char> b;
  for (int v : bytes) b.push_back(static_cast<unsigned char>(v));
  return TProtocol(name, b.data(), static_cast<int>(b.size()));
}

// Collects every opcode until next gives -1; a throw passes through to the caller.
std::vector<int> opcodes(const TProtocol& p) {
  TProtocolParser parser(&p);
  std::vector<int> out;
  for (int op; (op = parser.next()) != -1;) out.push_back(op);
  return out;
}

}  // namespace

TEST(ProtocolParser, WalksOpcodesAndLogsEachStep) {
  vxtest::CapturedLog log;
  TProtocol p = program({7, 9, 1, 2});
  TProtocolParser parser(&p);
  // Opcode 7 takes no parameters, so opcode 9 starts at offset 1 and reads the bytes 1 and 2 as A
  // and B.
  EXPECT_EQ(parser.next(), 7);
  EXPECT_EQ(parser.next(), 9);
  EXPECT_EQ(parser.param[0], 1);
  EXPECT_EQ(parser.param[1], 2);
  EXPECT_EQ(parser.next(), -1);
  // Calls past the end keep returning -1.
  EXPECT_EQ(parser.next(), -1);
  EXPECT_EQ(log.text(),
            "cmd: 7 offs: 0\nSimple command -> no parameters\n"
            "cmd: 9 offs: 1\nACTION_FT_AS  A: 1 B: 2\n");
}

TEST(ProtocolParser, ParametersOfEachOpcodeRow) {
  struct Case {
    std::vector<int> bytes;
    std::vector<int> params;  // expected param[0..n)
    const char* line;
  } cases[] = {
      {{3, 200}, {200}, "ACTION_SET_LED_A  200\n"},
      {{5, 1, 2}, {1, 2}, "ACTION_SET_LED_AS  A: 1 B: 2\n"},
      {{19, 3, 4}, {3, 4}, "ACTION_SET_LED_AS  A: 3 B: 4\n"},
      {{17, 5, 6}, {5, 6}, "ACTION_FT_AS  A: 5 B: 6\n"},
      {{10, 1, 2, 3, 4}, {1, 2, 3, 4}, "ACTION_QY_AS\n"},
      {{18, 4, 3, 2, 1}, {4, 3, 2, 1}, "ACTION_QY_AS\n"},
      {{12, 0x01, 0xF4, 0x02}, {1000}, "ACTION_DELAY\n"},
      {{12, 0xFF, 0xFF, 0xFF}, {65535 * 255}, "ACTION_DELAY\n"},
      {{13, 1, 2, 0x01, 0x00, 0x00, 0x64, 7, 8}, {1, 2, 256, 100, 7, 8}, "ACTION_DMA_MEASURE_AS\n"},
      {{22, 9, 8, 0xFF, 0xFF, 0x12, 0x34, 0, 255}, {9, 8, 65535, 0x1234, 0, 255}, "ACTION_DMA_MEASURE_AS\n"},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> b(c.bytes.begin(), c.bytes.end());
    TProtocol p("x", b.data(), static_cast<int>(b.size()));
    vxtest::CapturedLog log;
    TProtocolParser parser(&p);
    ASSERT_EQ(parser.next(), c.bytes[0]);
    for (size_t i = 0; i < c.params.size(); ++i) EXPECT_EQ(parser.param[i], c.params[i]) << c.bytes[0];
    // Offset lands exactly at the end, so each opcode uses all of its parameter bytes and no more.
    EXPECT_EQ(parser.offset, static_cast<int>(b.size()));
    EXPECT_EQ(log.text(), "cmd: " + std::to_string(c.bytes[0]) + " offs: 0\n" + c.line);
  }
  // These opcodes take no parameter bytes, so two in a row come back as two opcodes.
  for (int simple : {6, 7, 8, 14, 15, 255}) EXPECT_EQ(opcodes(program({simple, simple})), std::vector<int>({simple, simple}));
}

TEST(ProtocolParser, OpcodeLeavesParametersItDoesNotSet) {
  TProtocol p = program({3, 11, 4, 22});
  TProtocolParser parser(&p);
  parser.next();
  parser.next();
  // Opcode 4 sets param[1] only, so param[0] still holds the 11 from opcode 3.
  EXPECT_EQ(parser.param[0], 11);
  EXPECT_EQ(parser.param[1], 22);
}

TEST(ProtocolParser, UnknownOpcodesThrowWhenReached) {
  // The valid opcodes lie around these values; each of these must throw.
  for (int bad : {0, 1, 2, 11, 20, 23, 100, 254}) {
    TProtocol p = program({7, bad, 7});
    TProtocolParser parser(&p);
    EXPECT_EQ(parser.next(), 7);
    try {
      parser.next();
      FAIL() << bad;
    } catch (const kw::Exception& e) {
      EXPECT_EQ(e.Message(), "TProtocolParser::next() -> unknown CMD " + std::to_string(bad));
      // Offset is 2, one past the rejected byte at 1.
      EXPECT_EQ(parser.offset, 2);
    }
  }
}

TEST(ProtocolParser, CutOffParametersNeverReadPastTheProgram) {
  // Each program ends inside its last opcode's parameter bytes.
  for (auto bytes : {std::vector<int>{3}, {7, 5, 1}, {12, 1, 2}, {13, 1, 2, 3, 4, 5, 6, 7}, {10}}) {
    std::vector<unsigned char> b(bytes.begin(), bytes.end());
    // Exactly sized heap copy, so a read past it shows under a memory checker.
    TProtocol p("cut", b.data(), static_cast<int>(b.size()));
    TProtocolParser parser(&p);
    // Each program ends inside its last opcode's parameters, so the walk throws instead of reading
    // on.
    EXPECT_THROW(while (parser.next() != -1) {}, kw::Exception);
    // After the throw the parser reports the end rather than resuming.
    EXPECT_EQ(parser.next(), -1);  // the walk stays ended
  }
}

TEST(Protocol, CompareByMeasurementNotByBytes) {
  struct Case {
    std::vector<int> a, b;
    bool equal;
  } cases[] = {
      {{}, {}, true},
      {{12, 0x01, 0xF4, 0x02}, {12, 0x03, 0xE8, 0x01}, true},  // same delay product
      {{12, 0x01, 0xF4, 0x02}, {12, 0x01, 0xF4, 0x03}, false},
      {{3, 5}, {3, 6}, true},  // LED levels are not compared
      {{9, 1, 2}, {9, 3, 4}, true},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 2, 3, 4, 5, 6, 0, 0}, true},  // b7, b8 ignored
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 9, 2, 3, 4, 5, 6, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 9, 3, 4, 5, 6, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 2, 9, 4, 5, 6, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 2, 3, 9, 5, 6, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 2, 3, 4, 9, 6, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {13, 1, 2, 3, 4, 5, 9, 7, 8}, false},
      {{13, 1, 2, 3, 4, 5, 6, 7, 8}, {16, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {{7, 8}, {7}, false},  // a proper prefix is not equal
      {{7}, {7, 8}, false},
      {{}, {7}, false},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> ab(c.a.begin(), c.a.end()), bb(c.b.begin(), c.b.end());
    TProtocol a("one", ab.data(), static_cast<int>(ab.size()));
    TProtocol b("two", bb.data(), static_cast<int>(bb.size()));
    EXPECT_EQ(a.compare(b), c.equal) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    // Both directions, so compare gives the same answer whichever side calls it.
    EXPECT_EQ(b.compare(a), c.equal);
  }
  // Opcode 11 is unknown, so comparing walks into it and throws.
  EXPECT_THROW(program({7, 11}).compare(program({7, 11})), kw::Exception);
}

TEST(Protocol, ConstructionCopyAndAssign) {
  TProtocol empty;
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.program, nullptr);
  // A parser over an empty protocol ends at once.
  EXPECT_EQ(TProtocolParser(&empty).next(), -1);

  TProtocol sized("sized", 3);
  ASSERT_EQ(sized.size, 3);
  sized.program[2] = 7;

  // A name of 10 bytes with its zero bytes stays 10 characters long.
  std::string tenByteName("ABC\0\0\0\0\0\0\0", 10);
  TProtocol named = program({7, 9, 1, 2}, "");
  named.name = tenByteName;
  TProtocol copy(named);
  named.program[0] = 8;
  // The copy kept 7 after the source changed, so it has its own program bytes.
  EXPECT_EQ(copy.program[0], 7);
  EXPECT_EQ(copy.name.size(), 10u);

  TProtocol target = program({3, 1, 3, 2, 3, 3});
  target.assign(&copy);
  // assign takes over the size, the name with its zero bytes and the program.
  EXPECT_EQ(target.size, 4);
  EXPECT_EQ(target.name, tenByteName);
  EXPECT_EQ(target.program[3], 2);
  target.assign(&target);  // self-assignment keeps the program
  EXPECT_EQ(target.size, 4);

  kw::TPersist other;
  try {
    target.assign(&other);
    FAIL();
  } catch (const kw::Exception& e) {
    EXPECT_EQ(e.Message(), "TProtocol::assign -> expected TProtocol got TPersist");
  }
  // A failed assign leaves the target as it was.
  EXPECT_EQ(target.size, 4);
}
