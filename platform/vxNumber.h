#pragma once
// Number text that does not depend on the C locale: '.' is always the decimal separator.
#include <cstddef>
#include <string>
#include <string_view>

namespace vx {

// As printf "%.*f".
std::string formatFixed(double value, int decimals);
// As printf "%.*g" (precision 0 counts as 1).
std::string formatGeneral(double value, int precision = 6);
// The shortest text that reads back as the same double.
std::string formatShortest(double value);
std::string formatInt(long long value);

// Reads a decimal number at the start of text ("-1.5e3", "inf", "nan"; a leading '+' is
// taken, no blanks are skipped). Returns the count of characters used, 0 when there is no
// number (value unchanged). Out-of-range numbers count as no number.
std::size_t scanDouble(std::string_view text, double& value);
// The whole text (blanks around it allowed) is one number.
bool parseDouble(std::string_view text, double& value);
// The whole text (blanks around it allowed) is one decimal integer within int's range.
bool parseInt(std::string_view text, int& value);
// parseDouble with a fallback.
double toDouble(std::string_view text, double fallback);

}  // namespace vx
