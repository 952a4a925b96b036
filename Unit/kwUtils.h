#pragma once
// Log file, error routine, version information and small text helpers.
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

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
struct TPoint {
  int X = 0, Y = 0;
  bool operator==(const TPoint&) const = default;
};

// A text of the program's code page as a message box may show it when it comes from outside
// (a file's name or bytes): each byte that is no printable character (control bytes and the
// five bytes Windows-1252 leaves undefined) becomes "\xNN", and a text that would then be
// longer than maxChars keeps its start and its end around "...".
std::string printableText(const std::string& text, size_t maxChars);

// The two texts are equal but for the case of the ASCII letters.
bool sameTextNoCase(const std::string& a, const std::string& b);
bool isDelimiter(char c, const char* delimiters);
std::string getToken(const char* text, int n, const char* delimiters);
std::string intToString(int value);
std::string floatToString(float value);
// General number form with up to 15 significant digits (no ".0" appended): 2 -> "2".
std::string formatGeneral(double value);
bool strToBool(std::string text);
void upperCase(char* text);
bool hasChar(const char* set, char c);
void formatString(std::string& destination, const char* format, ...) KW_PRINTF(2, 3);
TPoint centerPoint(const TRect& rect, int width, int height);
void shrinkRect(TRect& rect);
bool isNameChar(char c);
bool isDigit(char c);
int parseNumber(const std::string& text, int& position);

}  // namespace kw
