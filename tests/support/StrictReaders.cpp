/*
 * Both readers report bad input as non-fatal test failures and still return a result: the UTF-8
 * check passes the whole text through the system's iconv converter to UTF-32, and the table reader
 * splits the text at line feeds and each line into tab-ended fields.
 */
#include "StrictReaders.h"

#include <gtest/gtest.h>
#include <iconv.h>

namespace vxtest {

bool isStrictUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no UTF-8 decoder";
    return false;
  }
  std::string in = bytes;
  // Each code point takes at least one input byte and yields four output bytes, so this buffer
  // cannot run out.
  std::string out(4 * in.size() + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  // Well-formed only if no call fails, all input bytes were used (il == 0) and the closing flush
  // call also succeeds.
  bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0 &&
            iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
  iconv_close(cd);
  return ok;
}

std::vector<std::vector<std::string>> readTabTable(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "the last line has no line feed";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps past the line feed; on a last line without one, this ends the loop.
    start = end + 1;
    std::vector<std::string> fields;
    if (line.find('\r') != std::string::npos) ADD_FAILURE() << "carriage return in line " << lines.size() + 1;
    if (line.find('\t') == std::string::npos) {  // a line of text (the file's header)
      if (!line.empty()) fields.push_back(line);
      lines.push_back(fields);
      continue;
    }
    size_t f = 0;
    while (f < line.size()) {
      size_t tab = line.find('\t', f);
      if (tab == std::string::npos) {
        // Text after the last tab is dropped, but the fields before it are kept.
        ADD_FAILURE() << "line " << lines.size() + 1 << " has a field without its tab: " << line.substr(f);
        break;
      }
      fields.push_back(line.substr(f, tab - f));
      f = tab + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}

}  // namespace vxtest
