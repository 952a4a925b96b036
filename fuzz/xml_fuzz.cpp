// Feeds arbitrary bytes to the XML reader and the tree, then walks, copies and writes what
// was built. Any crash, hang, leak or sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"
#include "core/kwXmlReader.h"

namespace {

class Counter : public kw::TXmlEvent {
public:
  void startTag(const std::string&) override { ++n; }
  void attribute(const std::string&, const std::string&) override { ++n; }
  long n = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int n = static_cast<int>(size);

  // the bare reader over a memory stream
  {
    kw::TMStream s(n);
    if (n) s.write(data, n);
    s.seek(0, 0);
    Counter c;
    kw::TXmlReader reader;
    reader.setEvents(&c);
    try {
      reader.parse(&s);
    } catch (const kw::Exception&) {
    }
  }

  // the tree, kept also when the load fails part way
  kw::TXmlTree tree;
  try {
    tree.loadText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const kw::Exception&) {
  }
  std::unique_ptr<kw::TBase> copy(tree.clone());
  kw::TXmlNode* root = dynamic_cast<kw::TXmlNode*>(copy.get());
  if (root && root->count() > 0) {
    kw::TXmlNode* first = (*root)[0];
    first->assign(root);  // from an ancestor
    root->assign(first);  // from a descendant
  }
  kw::TMStream out(0);
  tree.write(&out, 0);
  out.seek(0, 0);
  kw::TXmlTree again;
  try {
    again.load(&out);
  } catch (const kw::Exception&) {
  }
  return 0;
}
