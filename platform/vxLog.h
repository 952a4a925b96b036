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

// A file that could not be opened, written or put in place. Besides the message (the log's
// text) it tells which file, the system's reason (an errno value, 0 when none is known),
// whether a file of that name was there before, and whether that old file is still as it
// was (a write goes to a temporary file first, so a failure before the rename leaves it).
class FileError : public Exception {
public:
  FileError(const std::string& message, std::string path, int error, bool writing, bool hadFile, bool oldKept)
      : Exception(message), path_(std::move(path)), error_(error), writing_(writing), hadFile_(hadFile),
        oldKept_(oldKept) {}
  const std::string& path() const { return path_; }
  int error() const { return error_; }
  // The file was to be written (else read).
  bool writing() const { return writing_; }
  bool hadFile() const { return hadFile_; }
  bool oldKept() const { return oldKept_; }

private:
  std::string path_;
  int error_;
  bool writing_;
  bool hadFile_;
  bool oldKept_;
};

int openLogFile(const char* path);
int closeLogFile();
void logPrint(const char* format, ...) KW_PRINTF(1, 2);
[[noreturn]] void throwError(const char* format, ...) KW_PRINTF(1, 2);
// As throwError, for a file: the log line adds the system's reason to the message, the
// thrown FileError carries the file and what became of it.
[[noreturn]] void throwFileError(const std::string& path, int error, bool writing, bool hadFile, bool oldKept,
                                 const char* format, ...) KW_PRINTF(6, 7);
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
