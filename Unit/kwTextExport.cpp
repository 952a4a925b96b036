#include "kwTextExport.h"

#include <string_view>
#include <vector>

#include "kwPData.h"
#include "kwValues.h"

namespace verdanix {

namespace {

constexpr std::string_view kRule = "-----------------------------------\n";  // 35 hyphens

void put(kw::TStream& stream, std::string_view text) {
  if (!text.empty()) stream.write(text.data(), static_cast<int>(text.size()));
}

// A name or a cell text followed by its tab.
void putCell(kw::TStream& stream, const std::string& text) {
  put(stream, tableText(text));
  put(stream, "\t");
}

bool hasCurve(const TTavoDataset* dataset) { return dataset->findPData() != nullptr; }

bool isChosen(TTavoDataset* dataset, const TParameters& params) {
  return params.items.count(dataset->getName()) != 0;
}

// Whether the column (or row) of a name is written, by the union of all cells.
bool isChosenName(const std::string& name, const TMapValues& all, const TParameters& params) {
  if (name == "time") return true;
  if (params.description && name == "description") return true;
  const TValue* cell = all.find(name);
  if (!cell) return false;
  return (params.computedValues && cell->computed) || (params.sourceData && !cell->computed);
}

std::string cellText(const TMapValues& cells, const std::string& name) {
  const TValue* cell = cells.find(name);
  return cell ? cell->format() : std::string();
}

}  // namespace

std::string tableText(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

void exportText(kw::TStream& stream, const TDataList& list, const std::string& fileName, const TParameters& params) {
  TDataList collected;
  for (size_t i = 0; i < list.size(); ++i) {
    TTavoDataset* dataset = list[i];
    if (!dataset || dataset->isEmpty()) continue;
    if (params.selectedOnly && static_cast<long long>(i) != params.selected) continue;
    collected.push_back(dataset);
  }
  if (collected.empty()) return;
  writeStandardTable(stream, collected, fileName, params);
  writeTransposedTable(stream, collected, fileName, params);
}

void writeStandardTable(kw::TStream& stream, const TDataList& list, const std::string& fileName,
                        const TParameters& params) {
  TMapValues all;
  for (TTavoDataset* dataset : list)
    if (!hasCurve(dataset) && isChosen(dataset, params)) dataset->fillValues(all);

  put(stream, "Verdanix ASCII Export File\n");
  put(stream, kRule);
  put(stream, "File Name: ");
  put(stream, fileName);
  put(stream, "\n");
  put(stream, kRule);

  std::vector<std::string> names;
  for (const std::string& name : all.keys)
    if (isChosenName(name, all, params)) names.push_back(name);
  if (!all.empty()) {
    put(stream, "index\t");
    for (const std::string& name : names) putCell(stream, name);
  }
  put(stream, "\n");

  for (size_t i = 0; i < list.size(); ++i) {
    TTavoDataset* dataset = list[i];
    if (hasCurve(dataset) || !isChosen(dataset, params)) continue;
    TMapValues cells;
    dataset->fillValues(cells);
    putCell(stream, std::to_string(i + 1));
    for (const std::string& name : names) putCell(stream, cellText(cells, name));
    put(stream, "\n");
  }
}

void writeTransposedTable(kw::TStream& stream, const TDataList& list, const std::string& /*fileName*/,
                          const TParameters& params) {
  TMapValues all;
  std::vector<TMapValues> own;
  for (size_t i = 0; i < list.size(); ++i) {
    TTavoDataset* dataset = list[i];
    if (!hasCurve(dataset) || !isChosen(dataset, params)) continue;
    if (own.empty()) all["index"].setText("");
    dataset->fillValues(all);
    TMapValues cells;
    cells.set("index", TValue(static_cast<float>(i + 1), 0, false));
    dataset->fillValues(cells);
    own.push_back(std::move(cells));
  }
  for (const std::string& name : all.keys) {
    if (!isChosenName(name, all, params)) continue;
    putCell(stream, name);
    for (const TMapValues& cells : own) putCell(stream, cellText(cells, name));
    put(stream, "\n");
  }
}

void exportTextFile(const std::string& path, const TDataList& list, const std::string& fileName,
                    const TParameters& params) {
  kw::TFStream file(path, "w");
  exportText(file, list, fileName, params);
  file.close();
}

}  // namespace verdanix
