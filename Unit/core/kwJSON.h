#pragma once
// The JSON text writer of the exports. Each operation returns its piece of text; the caller
// joins them. Indentation grows by four blanks per open bracket; lines end in CR LF. Keys are
// written without their blanks; texts are escaped so the result is always valid JSON (bytes
// from 0x80 on pass unchanged: the text is Windows-1252).
#include <string>

namespace verdanix {

class JSON {
public:
  std::string beginArray();
  std::string endArray();
  std::string beginObject();
  std::string endObject();
  std::string separator() const { return ",\r\n"; }

  // The text with every blank removed.
  static std::string keyOf(const std::string& text);
  // A text between quotation marks with the escapes JSON needs.
  static std::string quoted(const std::string& text);
  // A number text as the caller formatted it, made a valid JSON number: an exponent followed
  // by ".0" loses the ".0"; a text that is no number (NAN, INF ...) becomes null.
  static std::string numberText(const std::string& number);

  std::string stringPair(const std::string& key, const std::string& value) const;
  std::string textPair(const std::string& key, const std::string& value) const {
    return stringPair(key, value);
  }
  std::string intPair(const std::string& key, int value) const;
  std::string numberPair(const std::string& key, const std::string& number) const;
  // The general float text with ".0" when it has neither '.' nor exponent; NaN and
  // infinities as null.
  std::string floatPair(const std::string& key, float value) const;
  // The number text of floatPair: kw::floatToString's text without a ".0" behind an
  // exponent, null for NaN and infinities.
  static std::string floatText(float value);

  int level = 0;
  std::string indent;

private:
  void setLevel(int newLevel);
  std::string keyPart(const std::string& key) const;
};

}  // namespace verdanix
