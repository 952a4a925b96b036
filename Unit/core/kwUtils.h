#pragma once
// Small text helpers, with the log, the error routine, the version information, the
// rectangles and the case-blind comparison of the platform layer beneath.
#include <cstdio>
#include <string>

#include "vxGeometry.h"
#include "vxLog.h"
#include "vxText.h"

namespace kw {

// A text of the program's code page as a message box may show it when it comes from outside
// (a file's name or bytes): each byte that is no printable character (control bytes and the
// five bytes Windows-1252 leaves undefined) becomes "\xNN", and a text that would then be
// longer than maxChars keeps its start and its end around "...".
std::string printableText(const std::string& text, size_t maxChars);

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
