#pragma once
// A measuring-protocol program (opcodes with their parameter bytes) and the cursor that walks it.
#include <string>

#include "core/kwBase.h"

namespace verdanix {

class TProtocol : public kw::TPersist {
public:
  TProtocol();
  // A program of `size` bytes whose contents the caller fills (zeroed here).
  TProtocol(const std::string& name, int size);
  // Copies `size` bytes of `bytes`.
  TProtocol(const std::string& name, const unsigned char* bytes, int size);
  TProtocol(const TProtocol& other);
  TProtocol& operator=(const TProtocol& other);
  ~TProtocol() override;

  // Copies program and name from another TProtocol; throws for any other class.
  void assign(kw::TBase* source) override;
  // True when both programs describe the same measurement; the names play no part.
  bool compare(const TProtocol& other) const;

  int size = 0;
  unsigned char* program = nullptr;  // owned, `size` bytes; null when empty
  std::string name;

private:
  void copyFrom(const TProtocol& other);
};

class TProtocolParser : public virtual kw::TBase {
public:
  explicit TProtocolParser(const TProtocol* protocol);
  ~TProtocolParser() override = default;

  // The next opcode (0..255) with its parameters stored in `param`, or -1 at the end.
  // Throws on an unknown opcode and on one whose parameter bytes run past the program.
  int next();

  const TProtocol* protocol;
  int offset = 0;
  int param[6] = {0, 0, 0, 0, 0, 0};
};

}  // namespace verdanix
