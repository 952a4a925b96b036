#pragma once
// Texts inside the program are Windows-1252 bytes; the windows speak UTF-8.
#include <string>

namespace vx {

std::string cp1252ToUtf8(const std::string& text);
// Characters without a Windows-1252 byte become '?'; malformed UTF-8 bytes too.
std::string utf8ToCp1252(const std::string& text);

}  // namespace vx
