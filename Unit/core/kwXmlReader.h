#pragma once
// XML reader for the small subset the program's files use: elements, attributes in single
// or double quotes, text, CDATA sections (read as text), comments and the <?xml ...?>
// declaration. Bytes pass unchanged: no entity decoding, no document type declarations.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/kwBase.h"
#include "core/kwXmlEvent.h"

namespace kw {

class TStream;

class TXmlReader : public virtual TBase {
public:
  // Deepest element nesting accepted, and the longest single tag or text.
  static constexpr int kMaxDepth = 1000;
  static constexpr int kMaxToken = 16 * 1024 * 1024;

  TXmlReader() = default;
  TBase* clone() override;
  ~TXmlReader() override = default;

  void setEvents(TXmlEvent* events) { events_ = events; }

  void parse(TStream* stream);
  // Parses a document held in memory.
  void parseBuffer(const char* data, int size);

  std::string readToken(TStream* stream);
  void parseTag(const std::string& token);
  void parseEndTag(const std::string& token);
  void parseProlog(const std::string& token);
  void parseComment(const std::string& token);
  void parseAttribute(const std::string& token, int& position);
  void parseDoctype(const std::string& token);
  void parseCdata(const std::string& token);
  std::string lex(const std::string& token, int& position, int mode);

  enum { lexName = 0, lexSymbol, lexDelimiter, lexAttrName, lexValue, lexTwo, lexComment, lexThree };

private:
  class Source;
  void run(Source& source);
  // The parse works on views of the token: a token that lies whole in the bytes being read
  // is not copied.
  void dispatch(std::string_view token);
  void tag(std::string_view token);
  void endTag(std::string_view token);
  void prolog(std::string_view token);
  void commentTag(std::string_view token);
  void attributes(std::string_view token, int& position);
  std::string_view lexView(std::string_view token, int& position, int mode);
  // The names of the open elements: the first depth_ entries, whose texts are reused.
  void pushTag(std::string_view name);

  std::vector<std::string> tagStack_;
  std::size_t depth_ = 0;
  TXmlEvent* events_ = nullptr;
  char quote_ = 0;
  // Reused texts handed to the events, so that most tags allocate nothing.
  std::string tagName_, attrName_, attrValue_, text_;
};

}  // namespace kw
