#pragma once
// Readers as strict as the programs that open the exports: a UTF-8 decoder that refuses any
// ill-formed byte and a tab-separated table reader.
#include <string>
#include <vector>

namespace vxtest {

// Whether the bytes are well-formed UTF-8 (the system's own decoder, which refuses stray
// continuation bytes, overlong forms, surrogates and cut sequences).
bool isStrictUtf8(const std::string& bytes);

// The fields of every line of a tab-separated text whose lines end in a line feed and whose
// fields each end in a tab; a line without any tab is one field (an empty line none). A
// carriage return, or a field after the last tab, fails the test.
std::vector<std::vector<std::string>> readTabTable(const std::string& text);

}  // namespace vxtest
