/*
 * Loads the protocol catalogue: an XML document whose PROTOCOLS element lists entries, each naming
 * a formula XML file and a binary program file below the folder's "protocols" directory. load
 * reads both files of each entry and appends the parsed tree and the TProtocol to two parallel
 * vectors, so index i of formulaTrees belongs to index i of protocols. The list owns every pointer
 * in them and frees them in clear. findFormula walks protocols and answers the tree at the
 * matching index; a miss writes the measured program to unknown.pbin.
 */
#include "formulas/kwFormulaList.h"

#include <memory>

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "vxPaths.h"

namespace verdanix {

TFormulaList* TFormulaList::instance() {
  // Created on the first call and never deleted, so the pointer stays valid until the process
  // ends.
  static TFormulaList* list = new TFormulaList();
  return list;
}

TFormulaList::TFormulaList(std::string folder) { setFolder(folder); }

TFormulaList::~TFormulaList() { clear(); }

void TFormulaList::clear() {
  for (auto* t : formulaTrees) delete t;
  for (auto* p : protocols) delete p;
  formulaTrees.clear();
  protocols.clear();
}

void TFormulaList::setFolder(const std::string& folder) {
  // Trailing slashes are trimmed so that folder_ + "/protocols/" holds exactly one slash there:
  // "data//" becomes "data", while a lone "/" is kept.
  folder_ = folder.empty() ? vx::resourceFolder() : vx::toNativePath(folder);
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string TFormulaList::protocolPath(const std::string& name) const {
  std::string relative = vx::toNativePath(name);
  std::string path = folder_ + "/protocols/" + relative;
  // Only plain names below "protocols/": no absolute path, no ".." step.
  bool inside = !relative.empty() && relative.front() != '/';
  size_t start = 0;
  // Each pass takes the segment up to the next '/': for "sub/../x" the segments are "sub", "..",
  // "x", and the second clears inside. Only a segment that is exactly ".." fails; "..a" compares
  // unequal and passes.
  while (inside && start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0) inside = false;
    start = end + 1;
  }
  // Reported with the same message a failed open gives, so callers see one kind of error.
  if (!inside) kw::throwError("TFStream::open -> Cannot open file '%s'", path.c_str());
  return path;
}

void TFormulaList::load(const char* path) {
  document.loadFromFile(path);
  int at = document.indexOf("PROTOCOLS");
  // A document without a PROTOCOLS element adds no entries and is no error.
  if (at < 0) return;
  const kw::TXmlNode* list = document[at];
  for (int i = 0; i < list->count(); ++i) {
    const kw::TXmlNode* entry = (*list)[i];
    auto tree = std::make_unique<kw::TXmlTree>();
    tree->loadFromFile(protocolPath(entry->attributes["numerix"]->value));

    std::string programPath = protocolPath(entry->attributes["binary"]->value);
    kw::TFStream file(programPath, "r");
    std::string name = entry->attributes["name"]->value;
    int size = file.size();
    // Checked before the TProtocol is made with this size, so a program file cannot set the size
    // of that object beyond kMaxProgramSize bytes.
    if (size < 0 || size > kMaxProgramSize)
      kw::throwError("TFormulaList::load -> program file '%s' is too large", programPath.c_str());
    // tree and protocol stay in unique_ptrs until both vectors have room, so a throw anywhere
    // before the push frees them and leaves both lists untouched.
    auto protocol = std::make_unique<TProtocol>(name, size);
    if (size > 0 && file.read(protocol->program, size) != size)
      kw::throwError("TFormulaList::load -> Cannot read file '%s'", programPath.c_str());
    file.close();

    // Both lists grow together: reserve first so that the second push cannot fail.
    formulaTrees.reserve(formulaTrees.size() + 1);
    protocols.reserve(protocols.size() + 1);
    formulaTrees.push_back(tree.release());
    protocols.push_back(protocol.release());
  }
}

kw::TXmlTree* TFormulaList::findFormula(const TProtocol* measured) {
  if (!measured) return nullptr;
  for (size_t i = 0; i < protocols.size(); ++i)
    if (protocols[i]->size == measured->size && measured->compare(*protocols[i])) return formulaTrees[i];
  // Every unmatched program is written to this one file, so it holds only the latest unknown
  // program.
  std::string path = folder_ + "/protocols/unknown.pbin";
  try {
    kw::TFStream file(path, "w");
    if (measured->size > 0 && file.write(measured->program, measured->size) != measured->size)
      kw::throwError("TFormulaList::findFormula -> Cannot write file '%s'", path.c_str());
    file.close();
  } catch (const kw::Exception& e) {
    kw::logPrint("TFormulaList::findFormula -> unknown protocol not saved: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace verdanix
