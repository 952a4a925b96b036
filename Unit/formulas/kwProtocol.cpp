/*
 * Holds a measuring-protocol program as an owned byte buffer and walks it opcode by opcode.
 * TProtocol deep-copies its buffer on construction, copy and assign. TProtocolParser keeps a byte
 * offset into one protocol and, on each next() call, reads one opcode and a fixed number of
 * parameter bytes for it into param. compare runs two parsers in step over two programs.
 */
#include "formulas/kwProtocol.h"

#include <cstring>

namespace verdanix {

TProtocol::TProtocol() = default;

TProtocol::TProtocol(const std::string& name, int size) : name(name) {
  if (size > 0) {
    this->size = size;
    program = new unsigned char[size]();
  }
}

TProtocol::TProtocol(const std::string& name, const unsigned char* bytes, int size) : name(name) {
  // A null byte pointer or a size of zero or less leaves an empty protocol: size 0 and program
  // null.
  if (size > 0 && bytes) {
    this->size = size;
    program = new unsigned char[size];
    std::memcpy(program, bytes, static_cast<size_t>(size));
  }
}

TProtocol::TProtocol(const TProtocol& other) : kw::TBase(other), kw::TPersist(other) { copyFrom(other); }

TProtocol& TProtocol::operator=(const TProtocol& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

TProtocol::~TProtocol() { delete[] program; }

// The new buffer is filled before the old one is freed, so this also works when other is this
// object, and a failing allocation leaves the object unchanged.
void TProtocol::copyFrom(const TProtocol& other) {
  unsigned char* copy = nullptr;
  if (other.size > 0) {
    copy = new unsigned char[other.size];
    std::memcpy(copy, other.program, static_cast<size_t>(other.size));
  }
  delete[] program;
  program = copy;
  size = other.size > 0 ? other.size : 0;
  name = other.name;
}

void TProtocol::assign(kw::TBase* source) {
  auto* other = source ? dynamic_cast<TProtocol*>(source) : nullptr;
  if (!other)
    kw::throwError("TProtocol::assign -> expected TProtocol got %s",
                   source ? source->className().c_str() : "NULL");
  if (other != this) copyFrom(*other);
}

// The opcode sequences must match one for one, and the walk ends true only when both reach -1
// together. Parameters are compared only for opcode 12 and for the first four parameters of 13,
// 16, 21 and 22; any other opcode matches on its number alone.
bool TProtocol::compare(const TProtocol& other) const {
  TProtocolParser mine(this);
  TProtocolParser theirs(&other);
  for (;;) {
    int a = mine.next();
    int b = theirs.next();
    if (a != b) return false;
    if (a == -1) return true;
    switch (a) {
      case 12:
        // param[0] is the product built in next(), so bytes 0,10,3 and 0,6,5 both give 30 and
        // compare equal.
        if (mine.param[0] != theirs.param[0]) return false;
        break;
      case 13: case 16: case 21: case 22:
        for (int i = 0; i < 4; ++i)
          if (mine.param[i] != theirs.param[i]) return false;
        break;
      default:
        break;
    }
  }
}

TProtocolParser::TProtocolParser(const TProtocol* protocol) : protocol(protocol) {}

int TProtocolParser::next() {
  // A null protocol reads as already at its end.
  if (!protocol || offset >= protocol->size) return -1;
  int at = offset;
  int cmd = protocol->program[offset++];
  kw::logPrint("cmd: %d offs: %d\n", cmd, at);
  // Check the parameter bytes first so a cut-off opcode never reads past the program.
  int needed;
  switch (cmd) {
    case 3: case 4: needed = 1; break;
    case 5: case 19: case 9: case 17: needed = 2; break;
    case 6: case 7: case 8: case 14: case 15: case 255: needed = 0; break;
    case 10: case 18: needed = 4; break;
    case 12: needed = 3; break;
    case 13: case 16: case 21: case 22: needed = 8; break;
    // The opcode byte has already been consumed when an unknown opcode throws.
    default: kw::throwError("TProtocolParser::next() -> unknown CMD %d", cmd);
  }
  if (protocol->size - offset < needed) {
    // Moving the offset to the end makes any later next() return -1.
    offset = protocol->size;
    kw::throwError("TProtocolParser::next() -> CMD %d at %d runs past the end of the program", cmd, at);
  }
  const unsigned char* b = protocol->program + offset;
  offset += needed;
  switch (cmd) {
    case 3:
      param[0] = b[0];
      kw::logPrint("ACTION_SET_LED_A  %d\n", param[0]);
      break;
    case 4:
      // Opcode 4 writes param[1] and leaves param[0] as the previous opcode set it.
      param[1] = b[0];
      kw::logPrint("ACTION_SET_LED_B  %d\n", param[1]);
      break;
    case 5: case 19:
      param[0] = b[0];
      param[1] = b[1];
      kw::logPrint("ACTION_SET_LED_AS  A: %d B: %d\n", param[0], param[1]);
      break;
    case 9: case 17:
      param[0] = b[0];
      param[1] = b[1];
      kw::logPrint("ACTION_FT_AS  A: %d B: %d\n", param[0], param[1]);
      break;
    case 10: case 18:
      for (int i = 0; i < 4; ++i) param[i] = b[i];
      kw::logPrint("ACTION_QY_AS\n");
      break;
    case 12:
      // Bytes 1, 2, 3 give (1 * 256 + 2) * 3 = 774.
      param[0] = (b[0] * 256 + b[1]) * b[2];
      kw::logPrint("ACTION_DELAY\n");
      break;
    case 13: case 16: case 21: case 22:
      param[0] = b[0];
      param[1] = b[1];
      // Two bytes big-endian: 0x01, 0x2C gives 300.
      param[2] = b[2] * 256 + b[3];
      param[3] = b[4] * 256 + b[5];
      param[4] = b[6];
      param[5] = b[7];
      kw::logPrint("ACTION_DMA_MEASURE_AS\n");
      break;
    default:
      kw::logPrint("Simple command -> no parameters\n");
      break;
  }
  return cmd;
}

}  // namespace verdanix
