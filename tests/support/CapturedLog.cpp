/*
 * Redirects the program's log into a fresh file made with mkstemp and reads it back by byte
 * offset. The constructor records the file's size once the log is open, text() flushes and returns
 * the bytes past that offset, and clear() moves the offset to the current end. TempFolder and the
 * free functions are the small file helpers the tests share.
 */
#include "CapturedLog.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "core/kwUtils.h"

namespace vxtest {

namespace {
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

CapturedLog::CapturedLog() {
  std::string patternText = tempPattern("vxlog-");
  char* pattern = patternText.data();
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("cannot make a log file");
  // Only the unique name is kept; kw::openLogFile opens the file again by its path.
  close(fd);
  path_ = pattern;
  if (!kw::openLogFile(path_.c_str())) throw std::runtime_error("cannot open the log");
  // Whatever opening the log already wrote counts as before the start, so text() leaves it out.
  start_ = static_cast<long>(readAll(path_).size());
}

CapturedLog::~CapturedLog() {
  kw::closeLogFile();
  std::remove(path_.c_str());
}

std::string CapturedLog::text() const {
  // Flushing first makes entries still held in the log's buffer part of what is read.
  kw::flushLog();
  std::string all = readAll(path_).substr(static_cast<size_t>(start_));
  std::string out;
  // Carriage returns are dropped so CRLF line ends compare as LF.
  for (char c : all)
    if (c != '\r') out += c;
  return out;
}

void CapturedLog::clear() {
  kw::flushLog();
  start_ = static_cast<long>(readAll(path_).size());
}

TempFolder::TempFolder() {
  std::string patternText = tempPattern("vxtest-");
  char* pattern = patternText.data();
  if (!mkdtemp(pattern)) throw std::runtime_error("cannot make a folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempBase() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? std::string(folder) : std::string("/tmp");
}

std::string tempPattern(const std::string& stem) { return tempBase() + "/" + stem + "XXXXXX"; }

std::string readFile(const std::string& path) { return readAll(path); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vxtest
