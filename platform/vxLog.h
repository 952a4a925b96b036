#pragma once
// The program's log file, its error routine (which logs the error and throws the library's
// exception) and the version information of the running program.
#include <cstdio>
#include <stdexcept>
#include <string>

#define KW_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace kw {

// The library's error: carries the message text. Every caller catches this class.
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

int openLogFile(const char* path);
int closeLogFile();
void logPrint(const char* format, ...) KW_PRINTF(1, 2);
[[noreturn]] void throwError(const char* format, ...) KW_PRINTF(1, 2);
// Writes what the log holds to its file. The log keeps its text in the process and writes it
// in large pieces; it is written at every error, by this call (the end of a user command), at
// the log's close and the process's end, and at least once a second.
void flushLog();
// The current log target (null before a log was opened), for tests.
std::FILE* logTarget();

// Version information of the running program.
class TFileInfo {
public:
  TFileInfo();
  virtual ~TFileInfo();
  std::string translation() const;
  std::string getString(const char* key) const;

private:
  bool hasBlock_ = false;
  std::string translation_;
};

}  // namespace kw
