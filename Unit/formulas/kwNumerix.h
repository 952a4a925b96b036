#pragma once
// The expression engine: formulas over numbers and measured time series.
//
// An expression is cut into tokens and rewritten in postfix order, then run on a stack of
// counted values. Operators (functions included) are picked by name and by the type names of
// the operands on the stack. The engine's rules are its own: comparisons bind tighter than
// + and -, there is no unary minus, "/" by zero gives 0, and a floating-point overflow or
// invalid operation anywhere else ends the evaluation with a kw::Exception.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/kwBase.h"

namespace kw {

class TNumerix;

// Base of every value the engine holds; carries the type name used in operand signatures.
class TNumerixVar : public virtual TBase {
public:
  explicit TNumerixVar(std::string typeName);
  ~TNumerixVar() override;
  virtual std::string typeName() const;

private:
  std::string typeName_;
};

class TDoubleVar : public TNumerixVar {
public:
  TDoubleVar();
  explicit TDoubleVar(double v);
  ~TDoubleVar() override;
  TBase* clone() override;
  double value;
};

class TStringVar : public TNumerixVar {
public:
  explicit TStringVar(std::string t);
  ~TStringVar() override;
  TBase* clone() override;
  std::string text;
};

// A name that is not (yet) a variable of its engine.
class TNamedVar : public TNumerixVar {
public:
  TNamedVar(TNumerix* owner, std::string name);
  ~TNamedVar() override;
  TBase* clone() override;
  // Stores a copy of the value in the owner's variable table under the name.
  void assign(TNumerixVar* value);
  TNumerix* owner;
  std::string name;
};

// A time series: values keyed by time (microseconds), kept in the order of adding as well.
class TMapVar : public TNumerixVar {
public:
  TMapVar();
  ~TMapVar() override;
  std::string typeName() const override;
  TBase* clone() override;
  // Takes over the caller's reference; a time already present throws and leaves the value
  // with the caller.
  void add(int time, TNumerixVar* value);
  int size() const { return static_cast<int>(times.size()); }
  // The value of the index-th added time, with a reference added.
  TNumerixVar* byIndex(int index);
  // Index (in order of adding) of the time nearest to the given one; -1 when empty.
  int nearestIndex(int time) const;
  // The value nearest in time, with a reference added; null when empty.
  TNumerixVar* byTime(int time);

  std::map<int, TNumerixVar*> values;
  std::vector<int> times;
};

using TVarStack = std::deque<TNumerixVar*>;
using TNumerixFunc = bool (*)(TVarStack& stack);

// Operator-stack entry of the postfix conversion.
struct fn_op {
  std::string name;
  int priority;
};

class TNumerix : public virtual TBase {
public:
  struct TPriority {
    int priority = 0;
    int arity = 0;
  };

  TNumerix();
  ~TNumerix() override;
  TNumerix(const TNumerix&) = delete;
  TNumerix& operator=(const TNumerix&) = delete;

  void registerBuiltins();
  void setPriority(const std::string& name, int priority, int arity);
  bool findPriority(const std::string& name, int& priority, int& arity) const;
  void addFunction(const std::string& name, const std::string& signature, TNumerixFunc func);

  std::string nextToken(const std::string& text, int& cursor) const;
  std::string toPostfix(const std::string& expression) const;
  void evaluate(const std::string& expression);

  // Takes over the caller's reference to the value.
  void setVariable(const std::string& name, TNumerixVar* value);
  void clearVariables();
  void clearStack();
  TVarStack& stack() { return stack_; }
  // The value depth places below the top, without an added reference.
  TNumerixVar* stackAt(int depth) const;
  bool findVariable(const std::string& name, TNumerixVar*& value) const;
  // True when the token is an operator; func is then the function matching the operand types
  // on the stack, or null when none matches (or too few operands lie on the stack).
  bool findFunction(const std::string& token, TNumerixFunc& func) const;
  static bool isNumber(const std::string& token, double& value);
  static bool isString(const std::string& token, std::string& text);

  std::map<std::string, TNumerixVar*> variables;
  std::map<std::string, TPriority> operators;
  std::map<std::string, std::map<std::string, TNumerixFunc>> functions;

private:
  TVarStack stack_;
};

// Typed pops: false on an empty stack; otherwise the top is taken off and, when it is of the
// asked class, handed to the caller with the stack's reference.
bool popDouble(TVarStack& stack, TDoubleVar*& value);
bool popNamed(TVarStack& stack, TNamedVar*& value);
bool popMap(TVarStack& stack, TMapVar*& value);

// A number used as a time: truncated toward zero to 32 bits; outside that range it throws.
int toTime(double value);

}  // namespace kw
