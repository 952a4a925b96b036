/*
 * Turns a protocol's NUMERIX element into a formula set. Each command is a list of EXIST and
 * NOEXIST conditions and FORMULA children; a command of type "none" is read once with its texts as
 * written, any other is repeated with index 1, 2, … put into its texts until a condition ends a
 * pass. Each formula is stored as "var=term" with its attributes in six parallel vectors that
 * addFormula fills together. The variable's identifier is added to the caller's known list, so
 * later conditions can test it.
 */
#include "formulas/kwNumCmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/kwUtils.h"
#include "core/kwXml.h"

namespace kw {

std::string toVarName(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    switch (c) {
      case '/': c = 'L'; break;
      case '-': c = 'M'; break;
      case '+': c = 'P'; break;
      case '(':
      case ')': c = 'Z'; break;
      case '*': c = 'K'; break;
      case ' ': c = '_'; break;
      default: break;
    }
  }
  return out;
}

// Example: "T%02d" with index 7 gives "T07", "100%%" gives "100%", and "%s" throws because 's' is
// no integer conversion.
std::string formatIndex(const std::string& format, int index) {
  std::string out;
  const size_t n = format.size();
  for (size_t i = 0; i < n; ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    size_t start = i++;
    if (i < n && format[i] == '%') {
      out += '%';
      continue;
    }
    // Build the conversion from checked parts only: flags, a width and a precision of at most
    // three digits each, then one integer conversion.
    std::string conversion = "%";
    while (i < n && std::strchr("-+ 0#", format[i])) conversion += format[i++];
    int digits = 0;
    while (i < n && isDigit(format[i]) && digits < 3) conversion += format[i++], ++digits;
    if (i < n && format[i] == '.') {
      conversion += format[i++];
      digits = 0;
      while (i < n && isDigit(format[i]) && digits < 3) conversion += format[i++], ++digits;
    }
    if (i >= n || !std::strchr("diuxXo", format[i]))
      throwError("TNumCmd -> unsupported conversion in '%s' at %d", format.c_str(), static_cast<int>(start));
    conversion += format[i];
    // With width and precision of at most 999, the formatted index always fits the buffer.
    char buffer[1100];
    // The format is made here from the characters checked above, never taken from the file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int len = std::snprintf(buffer, sizeof buffer, conversion.c_str(), index);
#pragma GCC diagnostic pop
    // len is the length snprintf needed; the min keeps the append inside the buffer, and a
    // negative result appends nothing.
    if (len > 0) out.append(buffer, std::min(static_cast<size_t>(len), sizeof buffer - 1));
  }
  return out;
}

TNumCmd::TNumCmd() = default;
TNumCmd::~TNumCmd() = default;

bool TNumCmd::isFrameFormula(const std::string& text) { return text.find("frame") != std::string::npos; }

void TNumCmd::clearLists() {
  formulas.clear();
  accuracy.clear();
  visible.clear();
  exported.clear();
  group.clear();
  frame.clear();
}

void TNumCmd::addFormula(const TXmlNode* formula, const std::string& text) {
  // Checked before the first push, so the six lists never differ in length.
  if (size() >= kMaxFormulas) throwError("TNumCmd::create -> more than %d formulas", kMaxFormulas);
  const TXmlAttrList& a = formula->attributes;
  formulas.push_back(text);
  frame.push_back(isFrameFormula(text));
  // A missing attribute takes its default: accuracy 3, visible true, group -1, export false.
  accuracy.push_back(a.indexOf("accuracy") >= 0 ? a["accuracy"]->asInt() : 3);
  visible.push_back(a.indexOf("visible") >= 0 ? a["visible"]->asBool() : true);
  group.push_back(a.indexOf("group") >= 0 ? a["group"]->asInt() : -1);
  exported.push_back(a.indexOf("export") >= 0 ? a["export"]->asBool() : false);
}

void TNumCmd::create(std::vector<std::string>& known, const TXmlNode* node) {
  clearLists();
  if (!node) return;
  int at = node->indexOf("NUMERIX");
  if (at < 0) return;
  // Membership tests go through a set that mirrors the caller's names.
  std::unordered_set<std::string> names(known.begin(), known.end());
  auto isKnown = [&names](const std::string& name) { return names.count(name) != 0; };
  long steps = 0;
  try {
    const TXmlNode* numerix = (*node)[at];
    for (int c = 0; c < numerix->count(); ++c) {
      const TXmlNode* command = (*numerix)[c];
      if (dynamic_cast<const TXmlComment*>(command)) continue;
      const bool plain = command->attributes["type"]->value == "none";
      // Example: an indexed command with EXIST name="P%d" tests "P1" on the first pass; if P1 is
      // known its formulas are added, and the passes go on until some P<n> is unknown.
      for (int index = 1;; ++index) {
        if (!plain && index > kMaxPasses)
          throwError("TNumCmd::create -> indexed command %s does not end", command->name.c_str());
        // The command's texts, literal in a plain command, with the index in an indexed one.
        auto text = [&](const TXmlNode* child, const char* attribute) {
          const std::string& value = child->attributes[attribute]->value;
          return plain ? value : formatIndex(value, index);
        };
        bool ended = false;
        // ended stops the pass at the failing condition: formulas before it in that pass stay,
        // those after it are skipped.
        for (int g = 0; g < command->count() && !ended; ++g) {
          // steps counts every child visited across all commands and passes, comments included.
          if (++steps > kMaxSteps) throwError("TNumCmd::create -> formula set too large");
          const TXmlNode* child = (*command)[g];
          if (dynamic_cast<const TXmlComment*>(child)) continue;
          if (child->name == "EXIST") {
            ended = !isKnown(text(child, "name"));
          } else if (child->name == "NOEXIST") {
            ended = isKnown(text(child, "name"));
          } else if (child->name == "FORMULA") {
            std::string var = text(child, "var");
            std::string term = text(child, "term");
            addFormula(child, var + "=" + term);
            // known receives the converted identifier while the formula text keeps var as written:
            // a var "a/b" is stored as "a/b=…" and known gets "aLb".
            known.push_back(toVarName(var));
            names.insert(known.back());
          }
        }
        // A plain command makes one pass whatever its conditions say.
        if (plain || ended) break;
      }
    }
  } catch (...) {
    // One bad command discards the whole set, every list together.
    clearLists();
    logPrint("TNumCmd::create can not create numerix command\n");
  }
}

}  // namespace kw
