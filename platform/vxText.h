#pragma once
// Text comparison that does not depend on the process's locale.
#include <string>

namespace kw {

// The two texts are equal but for the case of the ASCII letters.
bool sameTextNoCase(const std::string& a, const std::string& b);

}  // namespace kw
