#include "core/kwXmlReader.h"

#include <cstring>
#include <memory>

#include "core/kwStream.h"
#include "core/kwUtils.h"

namespace kw {

namespace {

// Every byte up to ' ' and every byte with the high bit set counts as a blank.
inline bool isBlank(char c) { return static_cast<signed char>(c) < '!'; }

// Byte classes of the in-tag lexer, built once from the library's character tests.
enum : unsigned char { nameClass = 1, symbolClass = 2 };
struct CharClasses {
  unsigned char of[256];
  CharClasses() {
    for (int i = 0; i < 256; ++i) {
      char c = static_cast<char>(i);
      of[i] = static_cast<unsigned char>(((isNameChar(c) || isDigit(c)) ? nameClass : 0) |
                                         ((c == '!' || c == '-' || c == '/' || c == '>' || c == '?' || c == ']')
                                              ? symbolClass
                                              : 0));
    }
  }
};
const CharClasses charClasses;

inline bool startsWith(std::string_view token, const char* prefix, size_t n) {
  return token.size() >= n && std::memcmp(token.data(), prefix, n) == 0;
}

}  // namespace

// Bytes of a document, either a block in memory or a stream read in chunks. Bytes taken
// from the stream but not consumed are handed back with giveBack, so the stream ends up
// where a byte-at-a-time reader would have left it.
class TXmlReader::Source {
public:
  Source(const char* data, size_t size) : p_(data), end_(data + size) {}
  Source(TStream* stream, size_t chunk) : stream_(stream), chunk_(chunk) {
    // A memory stream is read in place; its position is moved on in giveBack.
    if (auto* m = dynamic_cast<TMStream*>(stream)) {
      const char* base = reinterpret_cast<const char*>(m->buffer());
      const int at = m->position(), size = m->size();
      if (base && at >= 0 && at <= size) {
        memory_ = m;
        start_ = p_ = base + at;
        end_ = base + size;
      }
    }
  }

  bool atEnd() { return p_ == end_ && !refill(); }
  const char*& p() { return p_; }
  const char* end() const { return end_; }

  void giveBack() {
    if (memory_) {
      memory_->seek(static_cast<int>(p_ - start_), 1);
      start_ = p_;
      return;
    }
    if (stream_ && p_ < end_) stream_->seek(-static_cast<int>(end_ - p_), 1);
    p_ = end_;
  }

private:
  bool refill() {
    if (!stream_ || memory_) return false;
    if (!buffer_) buffer_.reset(new char[chunk_]);
    int n = stream_->read(buffer_.get(), static_cast<int>(chunk_));
    if (n <= 0) return false;
    p_ = buffer_.get();
    end_ = p_ + n;
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  TStream* stream_ = nullptr;
  TMStream* memory_ = nullptr;
  const char* start_ = nullptr;
  size_t chunk_ = 0;
  std::unique_ptr<char[]> buffer_;
};

namespace {

[[noreturn]] void streamEnded() { throwError("TXmlReader::readToken --> stream is empty"); }

void checkLength(size_t length, size_t more) {
  if (length + more > static_cast<size_t>(TXmlReader::kMaxToken))
    throwError("TXmlReader::readToken --> token too long");
}

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr size_t kCdataOpenLength = 9, kCdataCloseLength = 3;

inline bool isCdata(std::string_view token) { return startsWith(token, kCdataOpen, kCdataOpenLength); }

// The text of a CDATA section token: what lies between "<![CDATA[" and "]]>".
inline std::string_view cdataContent(std::string_view token) {
  return token.substr(kCdataOpenLength, token.size() - kCdataOpenLength - kCdataCloseLength);
}

// The next token, a tag, a CDATA section or a text, into token; false at the end of the
// document (the end of the bytes or a zero byte where a token would begin). A token that lies
// whole in the bytes at hand is a view of them; one that runs over a refill is gathered in
// spill. With leading set, the blanks skipped before the token are kept there.
template <class Source>
bool nextToken(Source& source, std::string& spill, std::string_view& token, std::string* leading = nullptr) {
  token = std::string_view();
  if (leading) leading->clear();
  char first;
  for (;;) {
    if (source.atEnd()) return false;
    const char* p = source.p();
    const char* end = source.end();
    while (p < end && *p != 0 && isBlank(*p)) ++p;
    if (leading) {
      checkLength(leading->size(), static_cast<size_t>(p - source.p()));
      leading->append(source.p(), p);
    }
    source.p() = p;
    if (p == end) continue;
    first = *source.p()++;
    if (first == 0) return false;
    break;
  }
  const char* begin = source.p() - 1;
  size_t length = 1;
  bool spilled = false;
  // Before the bytes at hand run out, the token so far moves to spill.
  auto more = [&] {
    if (!spilled && source.p() == source.end()) {
      spill.assign(begin, length);
      spilled = true;
    }
    if (source.atEnd()) streamEnded();
  };
  auto take = [&](const char* p, size_t n) {
    checkLength(length, n);
    if (spilled) spill.append(p, n);
    length += n;
    source.p() += n;
  };
  auto done = [&] {
    token = spilled ? std::string_view(spill) : std::string_view(begin, length);
    return true;
  };

  if (first != '<') {
    // A text runs up to, not including, the next '<'.
    for (;;) {
      more();
      const char* p = source.p();
      size_t n = static_cast<size_t>(source.end() - p);
      const char* lt = static_cast<const char*>(std::memchr(p, '<', n));
      take(p, lt ? static_cast<size_t>(lt - p) : n);
      if (lt) return done();
    }
  }

  // A CDATA section ends at its first "]]>", whatever lies between.
  size_t matched = 1;
  while (matched < kCdataOpenLength) {
    more();
    if (*source.p() != kCdataOpen[matched]) break;
    take(source.p(), 1);
    ++matched;
  }
  if (matched == kCdataOpenLength) {
    int brackets = 0;  // the ']' just before
    for (;;) {
      more();
      const char* p = source.p();
      const char* end = source.end();
      const char* q = p;
      bool closed = false;
      while (q < end) {
        char c = *q++;
        if (c == '>' && brackets >= 2) {
          closed = true;
          break;
        }
        brackets = c == ']' ? brackets + 1 : 0;
      }
      take(p, static_cast<size_t>(q - p));
      if (closed) return done();
    }
  }

  // Any other tag ends at the '>' that balances its '<', whatever lies between (none of the
  // bytes taken above is one of them).
  int depth = 1;
  for (;;) {
    more();
    const char* p = source.p();
    const char* end = source.end();
    const char* q = p;
    while (q < end) {
      char c = *q++;
      if (c == '<') {
        ++depth;
      } else if (c == '>' && --depth == 0) {
        break;
      }
    }
    take(p, static_cast<size_t>(q - p));
    if (depth == 0) return done();
  }
}

}  // namespace

TBase* TXmlReader::clone() { return new TXmlReader(); }

void TXmlReader::run(Source& source) {
  depth_ = 0;
  std::string spill, leading;
  std::string_view token;
  // Texts and CDATA sections next to each other form one text, sent before the next tag. The
  // blanks after a section belong to a text that follows it; alone before a tag they go.
  bool inText = false, afterCdata = false;
  auto addText = [&](std::string_view part) {
    checkLength(text_.size(), part.size());
    text_.append(part);
  };
  auto sendText = [&] {
    if (inText && events_) events_->text(text_);
    inText = false;
  };
  while (nextToken(source, spill, token, afterCdata ? &leading : nullptr)) {
    const bool cdata = isCdata(token);
    if (cdata || token[0] != '<') {
      if (!inText) text_.clear();
      if (!cdata && afterCdata) addText(leading);
      addText(cdata ? cdataContent(token) : token);
      inText = true;
      afterCdata = cdata;
      continue;
    }
    afterCdata = false;
    sendText();
    dispatch(token);
  }
  sendText();
  if (depth_ != 0) throwError("TXmlReader::parse --> TagStack not empty");
  source.giveBack();
}

void TXmlReader::parse(TStream* stream) {
  Source source(stream, 64 * 1024);
  run(source);
}

void TXmlReader::parseBuffer(const char* data, int size) {
  Source source(data, size > 0 ? static_cast<size_t>(size) : 0);
  run(source);
}

std::string TXmlReader::readToken(TStream* stream) {
  Source source(stream, 4096);
  std::string spill;
  std::string_view token;
  nextToken(source, spill, token);
  std::string copy(token);
  source.giveBack();
  return copy;
}

void TXmlReader::dispatch(std::string_view token) {
  const char second = token.size() > 1 ? token[1] : 0;
  if (token[0] != '<') {
    // a text: handled below
  } else if (second == '/') {
    endTag(token);
    return;
  } else if (second == '!' && startsWith(token, "<!DOCTYPE", 9)) {
    parseDoctype(std::string(token));
    return;
  } else if (second == '!' && startsWith(token, "<![CDATA[", 9)) {
    parseCdata(std::string(token));
    return;
  } else if (second == '?' && startsWith(token, "<?xml", 5)) {
    prolog(token);
    return;
  } else if (second == '!' && startsWith(token, "<!--", 4)) {
    commentTag(token);
    return;
  } else {
    tag(token);
    return;
  }
  if (events_) {
    text_.assign(token);
    events_->text(text_);
  }
}

std::string TXmlReader::lex(const std::string& token, int& position, int mode) {
  return std::string(lexView(token, position, mode));
}

namespace {

// The lexer's modes, one small function each so that the tag parser inlines them. Each
// moves position past what it read and returns that as a view of the token.
inline void clampPosition(std::string_view t, int& position) {
  if (position < 0) position = 0;
  if (position > static_cast<int>(t.size())) position = static_cast<int>(t.size());
}
inline void skipBlanks(std::string_view t, int& position) {
  while (position < static_cast<int>(t.size()) && isBlank(t[position])) ++position;
}
inline std::string_view since(std::string_view t, int start, int position) {
  return t.substr(static_cast<size_t>(start), static_cast<size_t>(position - start));
}
// After blanks, the run of bytes of one class (names, or the symbols that close a tag).
inline std::string_view lexRunAt(std::string_view t, int& position, unsigned char byteClass) {
  clampPosition(t, position);
  skipBlanks(t, position);
  int start = position;
  while (position < static_cast<int>(t.size()) && (charClasses.of[static_cast<unsigned char>(t[position])] & byteClass))
    ++position;
  return since(t, start, position);
}
inline std::string_view lexNameAt(std::string_view t, int& position) { return lexRunAt(t, position, nameClass); }
inline std::string_view lexSymbolAt(std::string_view t, int& position) { return lexRunAt(t, position, symbolClass); }
// '=' or a quote (which becomes the quote that ends the next value); empty otherwise.
inline std::string_view lexDelimiterAt(std::string_view t, int& position, char& quote) {
  clampPosition(t, position);
  skipBlanks(t, position);
  if (position < static_cast<int>(t.size())) {
    char c = t[position];
    if (c == '=' || c == '"' || c == '\'') {
      quote = c;
      ++position;
      return since(t, position - 1, position);
    }
  }
  return std::string_view();
}
inline std::string_view lexValueAt(std::string_view t, int& position, char quote) {
  clampPosition(t, position);
  int start = position;
  const void* q = std::memchr(t.data() + position, quote, t.size() - static_cast<size_t>(position));
  position = q ? static_cast<int>(static_cast<const char*>(q) - t.data()) : static_cast<int>(t.size());
  return since(t, start, position);
}
// The next n bytes (fewer at the end), after blanks when skip is set.
inline std::string_view lexFixedAt(std::string_view t, int& position, int n, bool skip) {
  clampPosition(t, position);
  if (skip) skipBlanks(t, position);
  int start = position;
  int size = static_cast<int>(t.size());
  position = start + n < size ? start + n : size;
  return since(t, start, position);
}
inline std::string_view lexCommentAt(std::string_view t, int& position) {
  clampPosition(t, position);
  int start = position;
  size_t found = t.find("--", static_cast<size_t>(position));
  int stop = found == std::string_view::npos ? static_cast<int>(t.size()) - 1 : static_cast<int>(found);
  position = stop < start ? start : stop;
  return since(t, start, position);
}

}  // namespace

std::string_view TXmlReader::lexView(std::string_view token, int& position, int mode) {
  switch (mode) {
    case lexName:
    case lexAttrName:
      return lexNameAt(token, position);
    case lexSymbol:
      return lexSymbolAt(token, position);
    case lexDelimiter:
      return lexDelimiterAt(token, position, quote_);
    case lexValue:
      return lexValueAt(token, position, quote_);
    case lexTwo:
      return lexFixedAt(token, position, 2, true);
    case lexThree:
      return lexFixedAt(token, position, 3, false);
    case lexComment:
      return lexCommentAt(token, position);
    default:
      clampPosition(token, position);
      return std::string_view();
  }
}

void TXmlReader::pushTag(std::string_view name) {
  if (depth_ == tagStack_.size()) tagStack_.emplace_back();
  tagStack_[depth_++].assign(name);
}

void TXmlReader::parseTag(const std::string& token) { tag(token); }

void TXmlReader::tag(std::string_view token) {
  int pos = 1;
  std::string_view name = lexNameAt(token, pos);
  if (name.empty()) throwError("TXmlReader::parseTag --> name is empty");
  if (depth_ >= static_cast<size_t>(kMaxDepth)) throwError("TXmlReader::parseTag --> elements nested too deep");
  // The open element's entry on the stack is the text the events see.
  pushTag(name);
  const std::string& open = tagStack_[depth_ - 1];
  if (events_) events_->startTag(open);
  attributes(token, pos);
  std::string_view symbol = lexSymbolAt(token, pos);
  if (symbol == "/>") {
    --depth_;
    if (events_) events_->endTag(open);
  } else if (symbol != ">") {
    throwError("TXmlReader::parseTag -> expect '>' or '/>'");
  }
}

void TXmlReader::parseAttribute(const std::string& token, int& position) { attributes(token, position); }

void TXmlReader::attributes(std::string_view token, int& position) {
  auto isQuote = [](std::string_view v) { return v.size() == 1 && (v[0] == '"' || v[0] == '\''); };
  for (;;) {
    std::string_view name = lexNameAt(token, position);
    if (name.empty()) return;
    if (lexDelimiterAt(token, position, quote_) != "=") throwError("TXmlReader::parseAttribute -> expect '='");
    if (!isQuote(lexDelimiterAt(token, position, quote_))) throwError("TXmlReader::parseAttribute -> expect ''");
    std::string_view value = lexValueAt(token, position, quote_);
    if (!isQuote(lexDelimiterAt(token, position, quote_))) throwError("TXmlReader::parseAttribute -> expect ''");
    if (events_) {
      attrName_.assign(name);
      attrValue_.assign(value);
      events_->attribute(attrName_, attrValue_);
    }
  }
}

void TXmlReader::parseEndTag(const std::string& token) { endTag(token); }

void TXmlReader::endTag(std::string_view token) {
  int pos = 2;
  std::string_view name = lexNameAt(token, pos);
  if (depth_ == 0) {
    // An end tag with nothing open passes unchecked.
    if (events_) {
      tagName_.assign(name);
      events_->endTag(tagName_);
    }
    return;
  }
  const std::string& open = tagStack_[depth_ - 1];
  if (open != name) throwError("TXmlReader::parseEndTag -> %s != %s", open.c_str(), std::string(name).c_str());
  if (events_) events_->endTag(open);
  --depth_;
}

void TXmlReader::parseProlog(const std::string& token) { prolog(token); }

void TXmlReader::prolog(std::string_view token) {
  int pos = 5;
  if (events_) events_->prologStart();
  attributes(token, pos);
  if (events_) events_->prologEnd();
  if (lexFixedAt(token, pos, 2, true) != "?>") throwError("TXmlReader::parseProlog -> expect '?>'");
}

void TXmlReader::parseComment(const std::string& token) { commentTag(token); }

void TXmlReader::commentTag(std::string_view token) {
  int pos = 4;
  std::string_view content = lexCommentAt(token, pos);
  if (events_) {
    text_.assign(content);
    events_->comment(text_);
  }
  if (lexFixedAt(token, pos, 3, false) != "-->") throwError("TXmlReader::parseComment -> expect '-->'");
}

void TXmlReader::parseDoctype(const std::string&) {
  throwError("TXmlReader::parseDoctype -> is not implementation");
}

void TXmlReader::parseCdata(const std::string& token) {
  if (!isCdata(token) || token.size() < kCdataOpenLength + kCdataCloseLength ||
      token.compare(token.size() - kCdataCloseLength, kCdataCloseLength, "]]>") != 0)
    throwError("TXmlReader::parseCdata -> expect ']]>'");
  if (events_) {
    text_.assign(cdataContent(token));
    events_->text(text_);
  }
}

}  // namespace kw
