#pragma once
// The known measuring protocols, each with the formula file that evaluates its measurements.
#include <string>
#include <vector>

#include "core/kwBase.h"
#include "formulas/kwProtocol.h"
#include "core/kwXml.h"

namespace verdanix {

class TFormulaList : public virtual kw::TBase {
public:
  // Largest program file an entry may name.
  static constexpr int kMaxProgramSize = 64 * 1024;

  // The process-wide list, made empty on first use and kept until the program ends.
  static TFormulaList* instance();

  // The list reads its files from `folder` + "/protocols/"; an empty folder means the
  // program's resource folder.
  explicit TFormulaList(std::string folder = std::string());
  ~TFormulaList() override;
  TFormulaList(const TFormulaList&) = delete;
  TFormulaList& operator=(const TFormulaList&) = delete;

  // Reads the protocols file and every file its entries name. An entry is added whole or not
  // at all; the first error ends the load with the entries before it kept.
  void load(const char* path);
  void load(const std::string& path) { load(path.c_str()); }

  // The formula tree of the first known protocol whose program matches, or null. The program
  // of a protocol that matches none is written to "protocols/unknown.pbin"; a failure to write
  // it is logged and still answers null.
  kw::TXmlTree* findFormula(const TProtocol* measured);

  // The folder the list reads from and writes "protocols/unknown.pbin" to.
  const std::string& folder() const { return folder_; }
  void setFolder(const std::string& folder);
  int count() const { return static_cast<int>(protocols.size()); }

  kw::TXmlTree document;
  std::vector<kw::TXmlTree*> formulaTrees;
  std::vector<TProtocol*> protocols;

private:
  // folder + "/protocols/" + name; a name that leaves that folder fails like a file that
  // cannot be opened.
  std::string protocolPath(const std::string& name) const;
  void clear();
  std::string folder_;
};

}  // namespace verdanix
