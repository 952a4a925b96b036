/*
 * Implements a small expression engine for formulas. nextToken splits text into tokens, toPostfix
 * reorders them by the priorities in the operators table, and evaluate runs the postfix fields
 * against a stack of reference-counted values. Each operator name maps to functions keyed by a
 * signature built from the type names of the top arity stack entries, so "=" resolves to a
 * variable assignment or a double assignment depending on what lies below it. The variables map
 * owns one reference per entry and the stack one per slot. Without registerBuiltins no token is an
 * operator, and every operator token is pushed as a name.
 */
#include "formulas/kwNumerix.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace kw {

// ---------------------------------------------------------------- values

TNumerixVar::TNumerixVar(std::string typeName) : typeName_(std::move(typeName)) {}
TNumerixVar::~TNumerixVar() = default;
std::string TNumerixVar::typeName() const { return typeName_; }

TDoubleVar::TDoubleVar() : TNumerixVar("double"), value(0.0) {}
TDoubleVar::TDoubleVar(double v) : TNumerixVar("double"), value(v) {}
TDoubleVar::~TDoubleVar() = default;
TBase* TDoubleVar::clone() { return new TDoubleVar(value); }

TStringVar::TStringVar(std::string t) : TNumerixVar("string"), text(std::move(t)) {}
TStringVar::~TStringVar() = default;
TBase* TStringVar::clone() { return new TStringVar(text); }

TNamedVar::TNamedVar(TNumerix* o, std::string n) : TNumerixVar("variable"), owner(o), name(std::move(n)) {}
TNamedVar::~TNamedVar() = default;
TBase* TNamedVar::clone() { return new TNamedVar(owner, name); }

// The value is cloned, so the variable never shares the caller's object; ownership of the clone
// passes to setVariable, which releases any previous value.
void TNamedVar::assign(TNumerixVar* value) {
  TBase* copy = value->clone();
  auto* var = dynamic_cast<TNumerixVar*>(copy);
  if (!var) {
    // A clone that is no TNumerixVar is released before the throw, so it is not leaked.
    if (copy) copy->release();
    throwError("TNamedVar::assign -> value of type %s can not be copied", value->typeName().c_str());
  }
  owner->setVariable(name, var);
}

TMapVar::TMapVar() : TNumerixVar("map") {}

TMapVar::~TMapVar() {
  // Each element holds one reference owned by the map.
  for (auto& entry : values) entry.second->release();
}

// The name of a non-empty map names its element type from the first entry of values, e.g.
// "map[double]", which is what the series functions' signatures match. An empty map reports plain
// "map", so no series function accepts it.
std::string TMapVar::typeName() const {
  if (values.empty()) return TNumerixVar::typeName();
  return "map[" + values.begin()->second->typeName() + "]";
}

// Elements are copied in the order they were added, so the copy's times match; TRef frees the
// partial copy if an element fails.
TBase* TMapVar::clone() {
  TRef<TMapVar> copy(new TMapVar());
  for (int t : times) {
    TBase* c = values.at(t)->clone();
    auto* v = dynamic_cast<TNumerixVar*>(c);
    if (!v) {
      if (c) c->release();
      throwError("TVectorVar::clone -> element can not be copied");
    }
    copy->add(t, v);
  }
  return copy.detach();
}

void TMapVar::add(int time, TNumerixVar* value) {
  // A repeated time throws before times or values change; times keeps the order of adding, which
  // byIndex and nearestIndex index into.
  if (values.count(time)) throwError("TVectorVar::add -> time is exist");
  times.push_back(time);
  values.emplace(time, value);
}

// Answers a new reference that the caller must release.
TNumerixVar* TMapVar::byIndex(int index) {
  if (index < 0 || index >= size()) throwError("TVectorVar::byIndex -> index out of range");
  TNumerixVar* v = values.at(times[static_cast<size_t>(index)]);
  v->addRef();
  return v;
}

// The search assumes times were added in ascending order. Example: times 0, 10, 20 and time 14
// leave lo at 1 and hi at 2; distances 4 and 6 give index 1. A tie goes to hi, and time -5 gives
// index 0.
int TMapVar::nearestIndex(int time) const {
  if (times.empty()) return -1;
  if (times.size() == 1) return 0;
  // Distances in 64 bits: two 32-bit times can lie further apart than 32 bits hold.
  auto distance = [time](int t) {
    return std::llabs(static_cast<long long>(time) - static_cast<long long>(t));
  };
  int lo = 0, hi = size() - 1;
  while (hi - lo > 1) {
    int mid = lo + (hi - lo) / 2;
    if (time >= times[static_cast<size_t>(mid)]) lo = mid;
    else hi = mid;
  }
  return distance(times[static_cast<size_t>(lo)]) < distance(times[static_cast<size_t>(hi)]) ? lo : hi;
}

TNumerixVar* TMapVar::byTime(int time) {
  int i = nearestIndex(time);
  return i < 0 ? nullptr : byIndex(i);
}

// ---------------------------------------------------------------- typed pops

namespace {
// The top entry comes off the stack either way; on a type mismatch its reference is released and
// false is returned, so the caller owns value only on true.
template <class T>
bool popTyped(TVarStack& stack, T*& value) {
  if (stack.empty()) return false;
  TNumerixVar* top = stack.back();
  stack.pop_back();
  value = dynamic_cast<T*>(top);
  if (value) return true;
  top->release();
  return false;
}
}  // namespace

bool popDouble(TVarStack& stack, TDoubleVar*& value) { return popTyped(stack, value); }
bool popNamed(TVarStack& stack, TNamedVar*& value) { return popTyped(stack, value); }
bool popMap(TVarStack& stack, TMapVar*& value) { return popTyped(stack, value); }

int toTime(double value) {
  // NaN fails both comparisons as well.
  if (!(value > -2147483649.0 && value < 2147483648.0))
    throwError("TNumerix -> time %g out of range", value);
  return static_cast<int>(value);
}

// ---------------------------------------------------------------- built-in functions

namespace {

// Floating-point errors are raised where the hardware would trap: an overflow (an infinite
// result of finite operands) or an invalid operation (NaN from operands that are no NaN).
// Underflow and inexact results pass.
double checked(double r, const char* op, double a, double b = 0.0) {
  // Examples: 1e308 * 10 gives infinity from finite operands and throws; infinity + 1 passes;
  // infinity - infinity gives NaN from non-NaN operands and throws.
  if (std::isfinite(r)) return r;
  if (std::isnan(r)) {
    if (!std::isnan(a) && !std::isnan(b)) throwError("TNumerix -> invalid floating-point operation in %s", op);
  } else if (std::isfinite(a) && std::isfinite(b)) {
    throwError("TNumerix -> floating-point overflow in %s", op);
  }
  return r;
}

using DRef = TRef<TDoubleVar>;
using MRef = TRef<TMapVar>;

// DRef takes over the popped reference, so the value is released when the DRef goes out of scope.
bool pop1(TVarStack& s, DRef& a) {
  TDoubleVar* p = nullptr;
  if (!popDouble(s, p)) return false;
  a.reset(p);
  return true;
}

bool popMapRef(TVarStack& s, MRef& a) {
  TMapVar* p = nullptr;
  if (!popMap(s, p)) return false;
  a.reset(p);
  return true;
}

// b is popped first because the right operand lies on top: for "a - b" the stack holds a below b.
bool pop2(TVarStack& s, DRef& a, DRef& b) { return pop1(s, b) && pop1(s, a); }

void push(TVarStack& s, double v) { s.push_back(new TDoubleVar(v)); }

// The number an element of a series holds; false when the element is no number.
bool elementNumber(TNumerixVar* v, double& out) {
  auto* d = dynamic_cast<TDoubleVar*>(v);
  if (!d) return false;
  out = d->value;
  return true;
}

template <class Op>
bool binary(TVarStack& s, const char* name, Op op) {
  DRef a, b;
  if (!pop2(s, a, b)) return false;
  push(s, checked(op(a->value, b->value), name, a->value, b->value));
  return true;
}

template <class Op>
bool compare(TVarStack& s, Op op) {
  DRef a, b;
  if (!pop2(s, a, b)) return false;
  push(s, op(a->value, b->value) ? 1.0 : 0.0);
  return true;
}

bool fnAdd(TVarStack& s) { return binary(s, "+", [](double a, double b) { return a + b; }); }
bool fnSub(TVarStack& s) { return binary(s, "-", [](double a, double b) { return a - b; }); }
bool fnMul(TVarStack& s) { return binary(s, "*", [](double a, double b) { return a * b; }); }

// Examples: 1 / 0 gives 0, 1e308 / 1e-10 overflows and gives 0, infinity / infinity gives 0,
// infinity / 2 stays infinity.
bool fnDiv(TVarStack& s) {
  DRef a, b;
  if (!pop2(s, a, b)) return false;
  double r = 0.0;
  // A zero divisor, or a quotient that fails (an overflow, or an invalid operation such as
  // infinity by infinity), gives 0; quiet NaN and infinite operands pass as they are.
  const double x = a->value, y = b->value;
  if (y != 0.0) {
    r = x / y;
    if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) r = 0.0;
    if (std::isinf(r) && std::isfinite(x)) r = 0.0;
  }
  push(s, r);
  return true;
}

bool fnEq(TVarStack& s) { return compare(s, [](double a, double b) { return a == b; }); }
bool fnGt(TVarStack& s) { return compare(s, [](double a, double b) { return a > b; }); }
// Written as negations, so with a NaN operand "<" and "<=" give 1 while "==", ">" and ">=" give 0.
bool fnLt(TVarStack& s) { return compare(s, [](double a, double b) { return !(a >= b); }); }
bool fnGe(TVarStack& s) { return compare(s, [](double a, double b) { return a >= b; }); }
bool fnLe(TVarStack& s) { return compare(s, [](double a, double b) { return !(a > b); }); }

// Zero to a negative finite power is reported as a division by zero before checked could call it
// an overflow.
bool fnPow(TVarStack& s) {
  DRef a, b;
  if (!pop2(s, a, b)) return false;
  double x = a->value, y = b->value;
  double r = std::pow(x, y);
  if (std::isinf(r) && x == 0.0 && std::isfinite(y)) throwError("TNumerix -> floating-point division by zero in ^");
  push(s, checked(r, "^", x, y));
  return true;
}

template <class Op>
bool unary(TVarStack& s, const char* name, Op op) {
  DRef a;
  if (!pop1(s, a)) return false;
  push(s, checked(op(a->value), name, a->value));
  return true;
}

// round adds a half and floors, so 2.5 gives 3 and -2.5 gives -2; trunc also floors, so -1.5 gives
// -2.
bool fnRound(TVarStack& s) { return unary(s, "round", [](double a) { return std::floor(a + 0.5); }); }
bool fnTrunc(TVarStack& s) { return unary(s, "trunc", [](double a) { return std::floor(a); }); }
// us leaves a value as it is, ms multiplies it by 1000 and s by 1000000; s checks the first
// product too, so an overflow in either step throws.
bool fnUs(TVarStack& s) { return unary(s, "us", [](double a) { return a; }); }
bool fnMs(TVarStack& s) { return unary(s, "ms", [](double a) { return a * 1000; }); }
bool fnS(TVarStack& s) {
  return unary(s, "s", [](double a) { return checked(a * 1000, "s", a) * 1000; });
}

// The signature "variable|double" puts the name below the value; the assignment pushes nothing,
// and holder releases the popped name.
bool fnAssignNamed(TVarStack& s) {
  DRef b;
  if (!pop1(s, b)) return false;
  TNamedVar* a = nullptr;
  if (!popNamed(s, a)) return false;
  TRef<TNamedVar> holder(a);
  a->assign(b.get());
  return true;
}

// a is the object a variable token pushed, so this writes the stored variable in place; nothing is
// pushed back.
bool fnAssignDouble(TVarStack& s) {
  DRef a, b;
  if (!pop2(s, a, b)) return false;
  a->value = b->value;
  return true;
}

// "double x" declares x and sets it to 0.
bool fnDeclare(TVarStack& s) {
  TNamedVar* a = nullptr;
  if (!popNamed(s, a)) return false;
  TRef<TNamedVar> holder(a);
  DRef zero(new TDoubleVar(0.0));
  a->assign(zero.get());
  return true;
}

// "{" takes the time from the top and the series below it, then pushes the element nearest that
// time with the reference byIndex added. Example: for elements at times 0, 10 and 20, s{14} gives
// the one at 10.
bool fnAt(TVarStack& s) {
  DRef b;
  MRef a;
  if (!pop1(s, b) || !popMapRef(s, a)) return false;
  TNumerixVar* v = a->byTime(toTime(b->value));
  if (!v) return false;
  s.push_back(v);
  return true;
}

// Pushes the time of the largest value, not the value; strict > keeps the first of equal maxima in
// the order of values. An empty series pushes -1, and any element that is no number fails.
bool fnMax(TVarStack& s) {
  MRef a;
  if (!popMapRef(s, a)) return false;
  int bestTime = -1;
  double best = 0.0;
  bool taken = false;
  for (auto& [t, v] : a->values) {
    double x;
    if (!elementNumber(v, x)) return false;
    if (!taken || x > best) {
      taken = true;
      best = x;
      bestTime = t;
    }
  }
  push(s, bestTime);
  return true;
}

bool pop3(TVarStack& s, MRef& a, DRef& b, DRef& c) { return pop1(s, c) && pop1(s, b) && popMapRef(s, a); }

// The bounds may come in either order. best starts at the smallest positive double, so only values
// above it count; if none in range does, the result is lo. Every element must be a number, even
// outside the range.
bool fnMaxi(TVarStack& s) {
  MRef a;
  DRef b, c;
  if (!pop3(s, a, b, c)) return false;
  int lo = toTime(std::min(b->value, c->value));
  int hi = toTime(std::max(b->value, c->value));
  int bestTime = lo;
  double best = 4.9406564584124654e-324;
  for (auto& [t, v] : a->values) {
    double x;
    if (!elementNumber(v, x)) return false;
    if (t >= lo && t <= hi && x > best) {
      best = x;
      bestTime = t;
    }
  }
  push(s, bestTime);
  return true;
}

// The number stored under the k-th added time.
bool numberAt(TMapVar* a, int k, int& t, double& x) {
  t = a->times[static_cast<size_t>(k)];
  return elementNumber(a->values.at(t), x);
}

// Trapezoid rule between the elements nearest the two bounds: times 0 and 10 with values 2 and 4
// give (2 + 4) * 0.5 * 10 = 30. When the second index lies before the first, the sum stays 0; dt
// is taken in 64 bits before converting.
bool fnIntegral(TVarStack& s) {
  MRef a;
  DRef b, c;
  if (!pop3(s, a, b, c)) return false;
  int i = a->nearestIndex(toTime(b->value));
  int j = a->nearestIndex(toTime(c->value));
  double sum = 0.0;
  bool havePrevious = false;
  int tp = 0;
  double vp = 0.0;
  for (int k = i; k <= j; ++k) {
    int t;
    double v;
    if (!numberAt(a.get(), k, t, v)) return false;
    if (havePrevious) {
      double dt = static_cast<double>(static_cast<long long>(t) - tp);
      double half = checked(checked(v + vp, "integral", v, vp) * 0.5, "integral", v + vp);
      double area = checked(half * dt, "integral", half, dt);
      sum = checked(sum + area, "integral", sum, area);
    }
    havePrevious = true;
    tp = t;
    vp = v;
  }
  push(s, sum);
  return true;
}

// Mean of the elements from the one nearest b through the one nearest c: values 2, 4 and 9 give 5.
// A reversed range counts nothing and pushes 0.
bool fnAverage(TVarStack& s) {
  MRef a;
  DRef b, c;
  if (!pop3(s, a, b, c)) return false;
  int i = a->nearestIndex(toTime(b->value));
  int j = a->nearestIndex(toTime(c->value));
  double sum = 0.0;
  int count = 0;
  for (int k = i; k <= j; ++k) {
    int t;
    double v;
    if (!numberAt(a.get(), k, t, v)) return false;
    sum = checked(sum + v, "average", sum, v);
    ++count;
  }
  push(s, count == 0 ? 0.0 : sum / count);
  return true;
}

// A number token: digits and points with an optional exponent, read in the C locale.
locale_t cLocale() {
  // Made once and never freed, so every conversion reuses the same C locale.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// ---------------------------------------------------------------- the engine

TNumerix::TNumerix() = default;

TNumerix::~TNumerix() {
  clearStack();
  clearVariables();
}

// A higher priority binds tighter, and "=" at 5 sits lowest so an assignment takes the whole right
// side; arity tells findFunction how many stack entries make up the signature.
void TNumerix::registerBuiltins() {
  static const struct {
    const char* name;
    int priority, arity;
  } rows[] = {
      {"+", 30, 2},     {"-", 30, 2},      {"=", 5, 2},      {"*", 40, 2},        {"/", 40, 2},
      {"==", 40, 2},    {">", 40, 2},      {"<", 40, 2},     {">=", 40, 2},       {"<=", 40, 2},
      {"{", 50, 2},     {"us", 60, 1},     {"ms", 60, 1},    {"s", 60, 1},        {"round", 50, 1},
      {"trunc", 50, 1}, {"double", 50, 1}, {"max", 50, 1},   {"maxi", 50, 3},     {"^", 50, 2},
      {"integral", 50, 3}, {"average", 50, 3},
  };
  for (const auto& r : rows) setPriority(r.name, r.priority, r.arity);

  static const struct {
    const char* name;
    const char* signature;
    TNumerixFunc func;
  } funcs[] = {
      {"+", "double|double", fnAdd},
      {"-", "double|double", fnSub},
      {"=", "variable|double", fnAssignNamed},
      {"=", "double|double", fnAssignDouble},
      {"*", "double|double", fnMul},
      {"/", "double|double", fnDiv},
      {"==", "double|double", fnEq},
      {">", "double|double", fnGt},
      {"<", "double|double", fnLt},
      {">=", "double|double", fnGe},
      {"<=", "double|double", fnLe},
      {"round", "double", fnRound},
      {"trunc", "double", fnTrunc},
      {"double", "variable", fnDeclare},
      {"{", "map[double]|double", fnAt},
      {"us", "double", fnUs},
      {"ms", "double", fnMs},
      {"s", "double", fnS},
      {"max", "map[double]", fnMax},
      {"maxi", "map[double]|double|double", fnMaxi},
      {"^", "double|double", fnPow},
      {"integral", "map[double]|double|double", fnIntegral},
      {"average", "map[double]|double|double", fnAverage},
  };
  // One name may carry several signatures; "=" has two.
  for (const auto& f : funcs) addFunction(f.name, f.signature, f.func);
}

void TNumerix::setPriority(const std::string& name, int priority, int arity) {
  operators[name] = TPriority{priority, arity};
}

bool TNumerix::findPriority(const std::string& name, int& priority, int& arity) const {
  auto it = operators.find(name);
  if (it == operators.end()) return false;
  priority = it->second.priority;
  arity = it->second.arity;
  return true;
}

void TNumerix::addFunction(const std::string& name, const std::string& signature, TNumerixFunc func) {
  functions[name][signature] = func;
}

// Characters of one class form one token: adjacent operator characters join, so "a=-b" gives "=-".
// ']' is skipped like a blank, and a character of no class ends tokenizing with an empty token.
std::string TNumerix::nextToken(const std::string& text, int& cursor) const {
  static const char* kSkipped = " ]";
  static const char* kSingle = "()}";
  static const char* kOperator = "+-/*&|!~<>=%#$^[{,";
  static const char* kNumber = "0123456789.";
  static const char* kIdentifier = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_'";
  const int n = static_cast<int>(text.size());
  if (cursor < 0) return {};
  // A zero byte belongs to no class, so every run also stops at the end of the text.
  auto at = [&](int i) { return i < n ? text[static_cast<size_t>(i)] : '\0'; };
  while (hasChar(kSkipped, at(cursor))) ++cursor;
  char c = at(cursor);
  int start = cursor;
  auto run = [&](const char* set) {
    while (hasChar(set, at(cursor))) ++cursor;
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(cursor - start));
  };
  if (hasChar(kSingle, c)) {
    ++cursor;
    return std::string(1, c);
  }
  if (hasChar(kOperator, c)) return run(kOperator);
  if (hasChar(kNumber, c)) return run(kNumber);
  if (hasChar(kIdentifier, c)) return run(kIdentifier);
  if (c == '"') {
    // A string the text ends inside runs to the end of the text.
    ++cursor;
    while (cursor < n && text[static_cast<size_t>(cursor)] != '"') ++cursor;
    if (cursor < n) ++cursor;
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(cursor - start));
  }
  return {};
}

// Example: "x = a + b * c" becomes "x a b c * + = ". Equal priorities pop first, so "a-b-c"
// becomes "a b - c - ". "(" and "{" push a -100 marker; "{" is also an operator and is pushed
// above it, so "s{t}" becomes "s t { ".
std::string TNumerix::toPostfix(const std::string& expression) const {
  std::string out;
  std::vector<fn_op> ops;
  int cursor = 0;
  auto emit = [&](const std::string& name) {
    out += name;
    out += ' ';
  };
  for (;;) {
    std::string token = nextToken(expression, cursor);
    if (token.empty()) {
      while (!ops.empty()) {
        emit(ops.back().name);
        ops.pop_back();
      }
      return out;
    }
    char first = token[0];
    if (first == '(' || first == '{') {
      ops.push_back(fn_op{"", -100});
      if (first == '(') continue;
    }
    int priority = 0, arity = 0;
    if (findPriority(token, priority, arity)) {
      while (!ops.empty() && ops.back().priority >= priority) {
        emit(ops.back().name);
        ops.pop_back();
      }
      ops.push_back(fn_op{token, priority});
      continue;
    }
    if (first == ')' || first == '}') {
      while (!ops.empty() && ops.back().priority != -100) {
        emit(ops.back().name);
        ops.pop_back();
      }
      if (!ops.empty()) ops.pop_back();
      if (!ops.empty() && ops.back().priority == 100) {
        emit(ops.back().name);
        ops.pop_back();
      }
      continue;
    }
    if (first == ']') continue;
    // A comma flushes operators down to the nearest marker, so each argument is complete before
    // the next; a function name such as "maxi" stays below the marker until the end or a weaker
    // operator.
    if (first == ',') {
      while (!ops.empty() && ops.back().priority != -100) {
        emit(ops.back().name);
        ops.pop_back();
      }
      continue;
    }
    emit(token);
  }
}

// Depth 0 is the top of the stack; an out-of-range depth gives null.
TNumerixVar* TNumerix::stackAt(int depth) const {
  if (depth < 0 || static_cast<size_t>(depth) >= stack_.size()) return nullptr;
  return stack_[stack_.size() - 1 - static_cast<size_t>(depth)];
}

// Answers true for every operator token, even when no function fits; func is then null and
// evaluate throws. The signature lists the deepest operand first: a variable below a double gives
// "variable|double".
bool TNumerix::findFunction(const std::string& token, TNumerixFunc& func) const {
  int priority = 0, arity = 0;
  if (!findPriority(token, priority, arity)) return false;
  func = nullptr;
  if (arity < 0 || static_cast<size_t>(arity) > stack_.size()) return true;
  std::string signature;
  for (int depth = arity - 1; depth >= 0; --depth) {
    signature += stackAt(depth)->typeName();
    if (depth > 0) signature += '|';
  }
  auto byName = functions.find(token);
  if (byName == functions.end()) return true;
  auto bySig = byName->second.find(signature);
  if (bySig != byName->second.end()) func = bySig->second;
  return true;
}

bool TNumerix::findVariable(const std::string& name, TNumerixVar*& value) const {
  auto it = variables.find(name);
  if (it == variables.end()) return false;
  value = it->second;
  return true;
}

// Letters after the number are ignored: "12abc" reads 12, and "1e" reads 1 since an exponent needs
// a digit. A lone "." has no digit and is no number.
bool TNumerix::isNumber(const std::string& token, double& value) {
  // Only a token that starts with a digit or a point is a number: names such as "Inflection"
  // or "nan" stay names. The C locale keeps '.' the decimal point whatever the user's locale.
  if (token.empty() || !(isDigit(token[0]) || token[0] == '.')) return false;
  size_t i = 0, digits = 0;
  while (i < token.size() && isDigit(token[i])) ++i, ++digits;
  if (i < token.size() && token[i] == '.') {
    ++i;
    while (i < token.size() && isDigit(token[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    size_t j = i + 1;
    if (j < token.size() && (token[j] == '+' || token[j] == '-')) ++j;
    if (j < token.size() && isDigit(token[j])) {
      while (j < token.size() && isDigit(token[j])) ++j;
      i = j;
    }
  }
  std::string number = token.substr(0, i);
  value = strtod_l(number.c_str(), nullptr, cLocale());
  return true;
}

// A token that is a single quote mark counts as an empty string.
bool TNumerix::isString(const std::string& token, std::string& text) {
  if (token.empty() || token.front() != '"' || token.back() != '"') return false;
  text = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
  return true;
}

// Each token is tried as an operator, then an existing variable, a number, a string, and finally a
// new name. A known variable pushes its own object, shared with the map; any other name becomes a
// TNamedVar for assignment or declaration. Results stay on the stack until clearStack.
void TNumerix::evaluate(const std::string& expression) {
  std::string postfix = toPostfix(expression);
  logPrint("TNumerix::evaluate -> %s\n", expression.c_str());
  logPrint("postfix -> %s\n", postfix.c_str());
  // The fields of the postfix text, split at runs of blanks.
  size_t pos = 0;
  const size_t n = postfix.size();
  for (;;) {
    while (pos < n && postfix[pos] == ' ') ++pos;
    if (pos >= n) return;
    size_t end = postfix.find(' ', pos);
    if (end == std::string::npos) end = n;
    std::string token = postfix.substr(pos, end - pos);
    pos = end;

    TNumerixFunc func = nullptr;
    TNumerixVar* var = nullptr;
    double number = 0.0;
    std::string text;
    if (findFunction(token, func)) {
      if (!func || !func(stack_)) throwError("TNumerix::evaluate error in function %s", token.c_str());
    } else if (findVariable(token, var)) {
      var->addRef();
      stack_.push_back(var);
    } else if (isNumber(token, number)) {
      // A literal too large for a double reads as infinity and is refused here.
      if (!std::isfinite(number)) throwError("TNumerix::evaluate -> number %s out of range", token.c_str());
      stack_.push_back(new TDoubleVar(number));
    } else if (isString(token, text)) {
      stack_.push_back(new TStringVar(text));
    } else {
      stack_.push_back(new TNamedVar(this, token));
    }
  }
}

// Takes over the caller's reference; the old value is released only after the map points at the
// new one.
void TNumerix::setVariable(const std::string& name, TNumerixVar* value) {
  auto it = variables.find(name);
  if (it == variables.end()) {
    variables.emplace(name, value);
    return;
  }
  TNumerixVar* old = it->second;
  it->second = value;
  old->release();
}

void TNumerix::clearVariables() {
  // variables is already empty while the old values are released.
  std::map<std::string, TNumerixVar*> old;
  old.swap(variables);
  for (auto& entry : old) entry.second->release();
}

void TNumerix::clearStack() {
  while (!stack_.empty()) {
    // Each entry leaves the stack before its release, so the stack never holds a released pointer.
    TNumerixVar* v = stack_.back();
    stack_.pop_back();
    v->release();
  }
}

}  // namespace kw
