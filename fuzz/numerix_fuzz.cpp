// Evaluates arbitrary bytes as an expression over a small series F and a few variables.
// Any crash, hang, leak or sanitizer report is a fault; engine errors are expected.
#include <cstddef>
#include <cstdint>
#include <string>

#include "formulas/kwNumerix.h"
#include "core/kwUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  kw::TNumerix engine;
  engine.registerBuiltins();
  auto* f = new kw::TMapVar();
  const int times[] = {-2147483647 - 1, 10, 20, 30, 2147483647};
  for (int i = 0; i < 5; ++i) f->add(times[i], new kw::TDoubleVar(i * 1e300));
  engine.setVariable("F", f);
  auto* mixed = new kw::TMapVar();
  mixed->add(1, new kw::TDoubleVar(1));
  mixed->add(2, new kw::TStringVar("s"));
  engine.setVariable("G", mixed);
  engine.setVariable("x", new kw::TDoubleVar(2));
  // Each line is one expression, evaluated on the same engine, as formulas are.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    try {
      engine.evaluate(text.substr(start, end - start));
    } catch (const kw::Exception&) {
      engine.clearStack();
    }
    start = end + 1;
  }
  return 0;
}
