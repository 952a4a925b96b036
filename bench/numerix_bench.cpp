// The expression engine: a set of plain arithmetic expressions side by side with muparser
// (parse and evaluate each time, as the engine does), and the shipped formula files over
// curves of 1,000 and 100,000 points. Goals: within 5 times muparser on the arithmetic set,
// and time per point about constant as the curve grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#ifdef VX_HAVE_MUPARSER
#include <muParser.h>
#endif

#include "formulas/kwFormulaList.h"
#include "formulas/kwNumCmd.h"
#include "formulas/kwNumerix.h"
#include "core/kwUtils.h"
#include "vxPaths.h"

namespace {

// Written so that both engines read them alike: no comparisons, no unary minus.
const char* kArithmetic[] = {
    "1 + 2 * 3 - 4 / 5",
    "(x + 2.5) * (y - 1) / 3",
    "x * x + y * y - 2 * x * y",
    "((x + 1) * (x + 2) * (x + 3)) / (y + 4)",
    "2 ^ 8 - x ^ 2",
    "x / y / 2 + y / x / 2",
    "(1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10) * x",
    "3.25 * (x - 1.5) * (y + 0.5) - 7",
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ArithmeticVersusMuparser(benchmark::State& state) {
  kw::TNumerix engine;
  engine.registerBuiltins();
  engine.setVariable("x", new kw::TDoubleVar(3.5));
  engine.setVariable("y", new kw::TDoubleVar(1.25));
#ifdef VX_HAVE_MUPARSER
  double mx = 3.5, my = 1.25;
  mu::Parser peer;
  peer.DefineVar("x", &mx);
  peer.DefineVar("y", &my);
#endif
  double ours = 0, theirs = 0, checksum = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const char* e : kArithmetic) {
      engine.evaluate(e);
      kw::TDoubleVar* v = nullptr;
      if (kw::popDouble(engine.stack(), v)) {
        checksum += v->value;
        v->release();
      }
    }
    auto t1 = std::chrono::steady_clock::now();
#ifdef VX_HAVE_MUPARSER
    for (const char* e : kArithmetic) {
      peer.SetExpr(e);
      checksum -= peer.Eval();
    }
#endif
    auto t2 = std::chrono::steady_clock::now();
    ours += seconds(t1 - t0);
    theirs += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  benchmark::DoNotOptimize(checksum);
  const double n = static_cast<double>(state.iterations()) * std::size(kArithmetic);
  state.counters["ours_us"] = 1e6 * ours / n;
#ifdef VX_HAVE_MUPARSER
  state.counters["muparser_us"] = 1e6 * theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  // Both engines read the expressions alike: the results cancel.
  state.counters["difference"] = checksum;
#endif
}
BENCHMARK(BM_ArithmeticVersusMuparser)->UseManualTime()->Unit(benchmark::kMicrosecond);

verdanix::TFormulaList& shippedList() {
  static verdanix::TFormulaList list(vx::resourceFolder());
  static bool loaded = [] {
    list.load(vx::resourceFolder() + "/config/protocols.xml");
    return true;
  }();
  (void)loaded;
  return list;
}

// The shipped formula files over a curve of n points spread over the protocol's duration,
// the series built and every formula evaluated as a measurement does.
void formulas(benchmark::State& state, const char* protocol, int durationUs) {
  verdanix::TFormulaList& list = shippedList();
  kw::TXmlTree* tree = nullptr;
  for (size_t i = 0; i < list.protocols.size(); ++i)
    if (list.protocols[i]->name == protocol) tree = list.formulaTrees[i];
  if (!tree) {
    state.SkipWithError("protocol not in the shipped list");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  std::vector<int> times(static_cast<size_t>(n)), values(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    times[static_cast<size_t>(i)] = 1 + static_cast<int>(static_cast<long long>(durationUs) * i / n);
    values[static_cast<size_t>(i)] = 400 + static_cast<int>(1600 * (1 - std::exp(-i * 8.0 / n)));
  }
  int results = 0;
  for (auto _ : state) {
    kw::TNumerix engine;
    engine.registerBuiltins();
    kw::TNumCmd cmd;
    std::vector<std::string> known;
    cmd.create(known, tree);
    auto* f = new kw::TMapVar();
    for (int i = 0; i < n; ++i)
      f->add(times[static_cast<size_t>(i)], new kw::TDoubleVar(values[static_cast<size_t>(i)]));
    engine.setVariable("F", f);
    results = 0;
    for (const std::string& text : cmd.formulas) {
      std::string name = kw::toVarName(kw::getToken(text.c_str(), 1, "="));
      try {
        engine.evaluate(name + " = " + kw::getToken(text.c_str(), 2, "="));
        engine.evaluate(name);
      } catch (const kw::Exception&) {
        engine.clearStack();
      }
      kw::TDoubleVar* v = nullptr;
      if (kw::popDouble(engine.stack(), v)) {
        ++results;
        v->release();
      }
    }
  }
  state.counters["results"] = results;
  state.SetComplexityN(n);
  // Seconds per curve point: about the same for both lengths when the work is linear.
  state.counters["s_per_point"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_OjipFormulas(benchmark::State& state) { formulas(state, "OJIP", 3000000); }
void BM_NpqFormulas(benchmark::State& state) { formulas(state, "NPQ", 56000000); }
BENCHMARK(BM_OjipFormulas)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_NpqFormulas)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
