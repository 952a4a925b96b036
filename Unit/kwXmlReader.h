#pragma once
// XML reader for the small subset the program's files use: elements, attributes in single
// or double quotes, text, comments and the <?xml ...?> declaration. Bytes pass unchanged:
// no entity decoding, no CDATA, no document type declarations.
#include <deque>
#include <stack>
#include <string>
#include <string_view>

#include "kwBase.h"
#include "kwXml.h"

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
  void dispatch(const std::string& token);
  std::string_view lexView(const std::string& token, int& position, int mode);

  std::stack<std::string, std::deque<std::string>> tagStack_;
  TXmlEvent* events_ = nullptr;
  char quote_ = 0;
  // Reused texts handed to the events, so that most tags allocate nothing.
  std::string tagName_, attrName_, attrValue_;
};

}  // namespace kw
