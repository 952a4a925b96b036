#pragma once
// Sends the program's log into a private file for the life of the object, so a test can read
// back what was logged (line ends as LF, the log's two header lines left out).
#include <string>

namespace vxtest {

class CapturedLog {
public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged since construction or the last clear.
  std::string text() const;
  void clear();

private:
  std::string path_;
  long start_ = 0;
};

// A fresh private folder for a test's files; removed with the object.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// The system's temporary folder: TMPDIR, else /tmp.
std::string tempBase();
// A pattern for mkstemp and mkdtemp there: "<folder>/<stem>XXXXXX".
std::string tempPattern(const std::string& stem);

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);
// Creates or replaces a file with the given bytes.
void writeFile(const std::string& path, const std::string& content);

}  // namespace vxtest
