// The protocol set shipped in resources/: every entry loads, and its formulas evaluate on a
// synthetic curve of that protocol to the values a plant physiologist would expect.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formulas/kwFormulaList.h"
#include "formulas/kwNumCmd.h"
#include "formulas/kwNumerix.h"
#include "core/kwUtils.h"
#include "vxSamples.h"

namespace {

using verdanix::TFormulaList;
using verdanix::TProtocol;
using Results = std::map<std::string, double>;

// Sample times of a program, in microseconds, as the measurement rebuilds its curve.
std::vector<int> curveTimes(const TProtocol& p) {
  std::vector<int> times;
  verdanix::TProtocolParser parser(&p);
  // The clock starts at 1 µs, not 0. Each opcode below moves it forward and may record sample
  // times along the way.
  long long t = 1;
  for (int op; (op = parser.next()) != -1;) {
    switch (op) {
      // Opcode 12 only moves the clock by param[0] and records nothing.
      case 12: t += parser.param[0]; break;
      // One sample is recorded, then the clock advances 7600 µs.
      case 9: case 17: times.push_back(static_cast<int>(t)); t += 7600; break;
      case 10: case 18:
        times.push_back(static_cast<int>(t));
        // Two samples are recorded 800000 µs apart, then the clock advances 820300 µs in total.
        times.push_back(static_cast<int>(t + 800000));
        t += 820300;
        break;
      case 13: case 16:
        // Opcode 13 records param[3] samples spaced param[2], beginning one step in, and then adds
        // 300 µs. With param[2] = 10 and param[3] = 3 from t = 1, the samples are 11, 21 and 31
        // and t ends at 341.
        t += parser.param[2];
        for (int k = 0; k < parser.param[3]; ++k, t += parser.param[2]) times.push_back(static_cast<int>(t));
        t += 300;
        break;
      case 21: case 22:
        // The same spacing as above, but the clock stops at the last sample: from t = 1 it ends at
        // 31.
        for (int k = 0; k < parser.param[3]; ++k) {
          t += parser.param[2];
          times.push_back(static_cast<int>(t));
        }
        break;
      default: break;
    }
  }
  return times;
}

// Evaluates a protocol's formulas over F, one after the other, as a measurement does.
Results evaluate(kw::TXmlTree* tree, const std::vector<int>& times, const std::function<double(int)>& model,
                 int* formulaCount) {
  kw::TNumerix engine;
  engine.registerBuiltins();
  kw::TNumCmd cmd;
  std::vector<std::string> known;
  cmd.create(known, tree);
  *formulaCount = cmd.size();
  auto* f = new kw::TMapVar();
  // The static_cast<int> truncates model values, so 2000 / 1.5 = 1333.33 is stored as 1333.
  for (int t : times) f->add(t, new kw::TDoubleVar(static_cast<int>(model(t))));
  engine.setVariable("F", f);
  Results results;
  // Formulas run in list order, so a later formula can use the names that earlier ones set.
  for (const std::string& text : cmd.formulas) {
    std::string label = kw::getToken(text.c_str(), 1, "=");
    std::string term = kw::getToken(text.c_str(), 2, "=");
    // The engine variable uses the converted name, but the result is stored under the original
    // label, so tests can look up keys such as "Fv/Fm".
    std::string name = kw::toVarName(label);
    try {
      engine.evaluate(name + " = " + term);
      // Evaluating the bare name pushes its value onto the stack, where popDouble below takes it.
      engine.evaluate(name);
    } catch (const kw::Exception& e) {
      ADD_FAILURE() << text << ": " << e.what();
      // After a failure the stack is cleared, so a leftover value is not read as this formula's
      // result.
      engine.clearStack();
    }
    kw::TDoubleVar* v = nullptr;
    // A formula that leaves no double on the stack gets no entry, and the r.size() check in run()
    // then reports it.
    if (kw::popDouble(engine.stack(), v)) {
      results[label] = v->value;
      v->release();
    }
  }
  return results;
}

class DefaultProtocols : public ::testing::Test {
protected:
  void SetUp() override {
    list.load(std::string(VX_SOURCE_DIR) + "/resources/config/protocols.xml");
    ASSERT_EQ(list.count(), 3);
  }
  const TProtocol& named(const std::string& name) {
    for (auto* p : list.protocols)
      if (p->name == name) return *p;
    ADD_FAILURE() << "no protocol " << name;
    // Falls back to the first protocol, so the test can go on after reporting the failure.
    return *list.protocols.front();
  }
  Results run(const std::string& name, const std::function<double(int)>& model, size_t formulas,
              size_t points) {
    const TProtocol& p = named(name);
    std::vector<int> times = curveTimes(p);
    EXPECT_EQ(times.size(), points) << name;
    kw::TXmlTree* tree = list.findFormula(&p);
    EXPECT_NE(tree, nullptr) << name;
    int count = 0;
    Results r = evaluate(tree, times, model, &count);
    // The first check compares the number of parsed formulas; the next one compares how many
    // actually produced a number.
    EXPECT_EQ(static_cast<size_t>(count), formulas) << name;
    EXPECT_EQ(r.size(), formulas) << name << ": every formula gives a number";
    return r;
  }
  TFormulaList list{std::string(VX_SOURCE_DIR) + "/resources"};
};

TEST_F(DefaultProtocols, EveryProgramIsDistinct) {
  for (size_t i = 0; i < list.protocols.size(); ++i)
    for (size_t j = 0; j < list.protocols.size(); ++j) {
      if (i == j) continue;
      // The compare is checked in both orders, because j runs over every index except i.
      EXPECT_FALSE(list.protocols[i]->compare(*list.protocols[j])) << i << " " << j;
    }
}

TEST_F(DefaultProtocols, SampleImageProgramsAreTheShippedOnes) {
  struct Case {
    const vxsamples::Bytes& program;
    const char* name;
  } cases[] = {
      {vxsamples::ojipProgram(), "OJIP"},
      {vxsamples::npqProgram(), "NPQ"},
      {vxsamples::qyProgram(), "QY"},
  };
  for (const auto& c : cases) {
    TProtocol measured("m", c.program.data(), static_cast<int>(c.program.size()));
    // A program read from a sample image must resolve to the same formula tree as the shipped
    // protocol of that name.
    EXPECT_EQ(list.findFormula(&measured), list.findFormula(&named(c.name))) << c.name;
    EXPECT_NE(list.findFormula(&measured), nullptr) << c.name;
  }
  // The unknown one is not matched; its program would be written beside a copy of the list,
  // never into the source tree.
  const auto& u = vxsamples::unknownProgram();
  TProtocol unknown("u", u.data(), static_cast<int>(u.size()));
  for (auto* p : list.protocols) EXPECT_FALSE(p->size == unknown.size && unknown.compare(*p)) << p->name;
}

TEST_F(DefaultProtocols, OjipTransientGivesTheUsualParameters) {
  // O-J, J-I and I-P phases rising from Fo 400 to Fm 2000, with a slow decline after P.
  auto model = [](int t) {
    double us = t;
    double rise = 0.45 * (1 - std::exp(-us / 300.0)) + 0.25 * (1 - std::exp(-us / 10000.0)) +
                  0.30 * (1 - std::exp(-us / 60000.0));
    // The three rise weights add to 1, so the curve climbs towards 2000 and then loses up to 300
    // through the slow decline.
    return 400 + 1600 * rise - 300 * (1 - std::exp(-us / 2000000.0));
  };
  Results r = run("OJIP", model, 16, 410);
  EXPECT_NEAR(r["Fo"], model(21), 1);
  EXPECT_NEAR(r["Fj"], model(2001), 1);
  EXPECT_GT(r["Fm"], r["Fi"]);
  EXPECT_GT(r["Fi"], r["Fj"]);
  EXPECT_GT(r["Fj"], r["Fo"]);
  EXPECT_GT(r["tFm"], 100000);
  EXPECT_LT(r["tFm"], 1000000);
  EXPECT_DOUBLE_EQ(r["Fv"], r["Fm"] - r["Fo"]);
  EXPECT_NEAR(r["Fv/Fm"], 0.75, 0.05);
  // Fv/Fo = Fv / (Fm − Fv) = r / (1 − r) with r = Fv/Fm; for example, r = 0.75 gives 3.
  EXPECT_NEAR(r["Fv/Fo"], r["Fv/Fm"] / (1 - r["Fv/Fm"]), 1e-9);
  EXPECT_GT(r["Vj"], 0.3);
  EXPECT_LT(r["Vj"], r["Vi"]);
  EXPECT_LT(r["Vi"], 1);
  EXPECT_GT(r["M0"], 0);
  EXPECT_GT(r["Area"], 0);
  EXPECT_GT(r["Sm"], 0);
  EXPECT_NEAR(r["ABS/RC"], r["M0"] / r["Vj"] / r["Fv/Fm"], 1e-9);
  EXPECT_GT(r["PIabs"], 0);
  EXPECT_LT(r["PIabs"], 100);
}

TEST_F(DefaultProtocols, QuenchingAnalysisGivesNpqPerCycle) {
  // Dark Fo 400 and Fm 2000; in cycle i the pulse reaches Fm / (1 + 0.5 i) over Fs 600.
  auto model = [](int t) -> double {
    if (t <= 200001) return 400;
    if (t <= 1000001) return 2000;
    for (int i = 1; i <= 5; ++i) {
      // Pulse i starts at 10210001 + 9000000·i µs (i = 1 at 19210001) and lasts 790000 µs.
      int p = 10210001 + i * 9000000;
      if (t >= p && t <= p + 790000) return 2000 / (1 + 0.5 * i);
    }
    return 600;
  };
  Results r = run("NPQ", model, 4 + 5 + 5 * 4, 780);
  EXPECT_EQ(r["Fo"], 400);
  EXPECT_EQ(r["Fm"], 2000);
  EXPECT_DOUBLE_EQ(r["Fv/Fm"], 0.8);
  for (int i = 1; i <= 5; ++i) {
    std::string n = std::to_string(i);
    // floor matches the truncation in evaluate: for i = 1 the value is 1333.
    double fmp = std::floor(2000 / (1 + 0.5 * i));
    EXPECT_EQ(r["Fs" + n], 600) << i;
    EXPECT_EQ(r["Fm'" + n], fmp) << i;
    // With Fm' = Fm / (1 + 0.5i), Fm/Fm' − 1 is 0.5i. Truncation shifts it slightly (2000/1333 − 1
    // ≈ 0.5004), which is why the tolerance is 0.01.
    EXPECT_NEAR(r["NPQ" + n], 0.5 * i, 0.01) << i;
    EXPECT_NEAR(r["PhiPSII" + n], (fmp - 600) / fmp, 1e-9) << i;
  }
}

TEST_F(DefaultProtocols, QuantumYieldStep) {
  // Samples before 500000 µs read 500 and later ones read 2000, so (2000 − 500) / 2000 = 0.75.
  Results r = run("QY", [](int t) { return t < 500000 ? 500 : 2000; }, 4, 2);
  EXPECT_EQ(r["Ft"], 500);
  EXPECT_EQ(r["Fm"], 2000);
  EXPECT_DOUBLE_EQ(r["QY"], 0.75);
}

}  // namespace
