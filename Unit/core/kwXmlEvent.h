#pragma once
// The events of the XML reader, in document order: what a document model or any other
// listener receives while a file is read.
#include <string>

#include "core/kwBase.h"

namespace kw {

// Receives the reader's events in document order. Every handler does nothing by default.
class TXmlEvent : public virtual TBase {
public:
  virtual void startTag(const std::string& name) {}
  virtual void endTag(const std::string& name) {}
  virtual void prologStart() {}
  virtual void prologEnd() {}
  virtual void comment(const std::string& content) {}
  virtual void text(const std::string& token) {}
  virtual void attribute(const std::string& name, const std::string& value) {}
  ~TXmlEvent() override = default;
};

}  // namespace kw
