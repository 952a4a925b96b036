#pragma once
// Formula sets: the NUMERIX element of a protocol's formula file read into parallel lists.
#include <string>
#include <vector>

namespace kw {

class TXmlNode;

// A formula label as the engine's identifier: '/' 'L', '-' 'M', '+' 'P', '(' and ')' 'Z',
// '*' 'K', ' ' '_'; every other character stays.
std::string toVarName(const std::string& text);

// The text of an indexed command with the index put in: every integer conversion ("%d",
// "%i", "%u", "%x", "%X", "%o", with flags, width and precision) becomes the index and "%%"
// a percent sign. Any other conversion throws, so text from a file can never read or write
// memory the way a printf format would.
std::string formatIndex(const std::string& format, int index);

class TNumCmd {
public:
  // An indexed command that has not ended after this many passes is a bad formula file.
  static constexpr int kMaxPasses = 1000;
  // Most formulas one formula set may hold, and most children one create visits over all
  // passes: a formula file can not make the program spend unbounded memory or time.
  static constexpr int kMaxFormulas = 100000;
  static constexpr long kMaxSteps = 1000000;

  TNumCmd();
  ~TNumCmd();

  // Reads the formula set of the node's first "NUMERIX" child. Conditions are tested against
  // `known`, which receives the identifier of every formula's variable. Errors are logged and
  // leave the set empty.
  void create(std::vector<std::string>& known, const TXmlNode* node);
  bool empty() const { return formulas.empty(); }
  int size() const { return static_cast<int>(formulas.size()); }
  static bool isFrameFormula(const std::string& text);

  std::vector<std::string> formulas;
  std::vector<int> accuracy;
  std::vector<bool> visible;
  std::vector<bool> exported;
  std::vector<int> group;
  std::vector<bool> frame;

private:
  void clearLists();
  void addFormula(const TXmlNode* formula, const std::string& text);
};

}  // namespace kw
