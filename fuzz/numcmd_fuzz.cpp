// Loads arbitrary bytes as a formula file and reads its formula set, then evaluates every
// formula over a small series the way a measurement does. Any crash, hang, leak or sanitizer
// report is a fault; errors of the file are expected.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formulas/kwNumCmd.h"
#include "formulas/kwNumerix.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  kw::TXmlTree tree;
  try {
    tree.loadText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const kw::Exception&) {
  }
  kw::TNumCmd cmd;
  std::vector<std::string> known;
  cmd.create(known, &tree);
  kw::TNumerix engine;
  engine.registerBuiltins();
  auto* f = new kw::TMapVar();
  for (int t = 1; t <= 50; ++t) f->add(t * 1000, new kw::TDoubleVar(t * 10));
  engine.setVariable("F", f);
  int n = 0;
  for (const std::string& text : cmd.formulas) {
    if (++n > 200) break;
    std::string name = kw::toVarName(kw::getToken(text.c_str(), 1, "="));
    try {
      engine.evaluate(name + " = " + kw::getToken(text.c_str(), 2, "="));
      engine.evaluate(name);
    } catch (const kw::Exception&) {
    }
    engine.clearStack();
  }
  return 0;
}
