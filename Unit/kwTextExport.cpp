#include "kwTextExport.h"

#include <string_view>
#include <vector>

#include "kwPData.h"
#include "kwUtf8Stream.h"
#include "kwUtils.h"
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

// One measurement of a table: its position in the collection (from 1) and its cells.
struct Row {
  size_t position;
  TMapValues cells;
};

// The chosen measurements with or without a curve, each with its cells. A measurement that
// cannot name itself or give its cells (an item that throws) is logged and left out; the
// others are written.
std::vector<Row> chosenRows(const TDataList& list, const TParameters& params, bool curves) {
  std::vector<Row> rows;
  for (size_t i = 0; i < list.size(); ++i) {
    TTavoDataset* dataset = list[i];
    if (hasCurve(dataset) != curves) continue;
    Row row{i + 1, {}};
    try {
      if (!params.items.count(dataset->getName())) continue;
      dataset->fillValues(row.cells);
    } catch (const kw::Exception& e) {
      kw::logPrint("exportText -> measurement %zu left out: %s\n", row.position, e.what());
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Adds the cells to the union: a new name goes at the end, a known one keeps its place.
void merge(TMapValues& all, const TMapValues& cells) {
  for (const std::string& name : cells.keys) all.set(name, *cells.find(name));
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
  std::vector<Row> rows = chosenRows(list, params, false);
  TMapValues all;
  for (const Row& row : rows) merge(all, row.cells);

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

  for (const Row& row : rows) {
    putCell(stream, std::to_string(row.position));
    for (const std::string& name : names) putCell(stream, cellText(row.cells, name));
    put(stream, "\n");
  }
}

void writeTransposedTable(kw::TStream& stream, const TDataList& list, const std::string& /*fileName*/,
                          const TParameters& params) {
  std::vector<Row> rows = chosenRows(list, params, true);
  TMapValues all;
  // "index" leads the rows; as a text it is not computed.
  if (!rows.empty()) all["index"].setText("");
  for (Row& row : rows) {
    merge(all, row.cells);
    row.cells.set("index", TValue(static_cast<float>(row.position), 0, false));
  }
  for (const std::string& name : all.keys) {
    if (!isChosenName(name, all, params)) continue;
    putCell(stream, name);
    for (const Row& row : rows) putCell(stream, cellText(row.cells, name));
    put(stream, "\n");
  }
}

void exportTextFile(const std::string& path, const TDataList& list, const std::string& fileName,
                    const TParameters& params) {
  kw::TUtf8FStream file(path);
  exportText(file, list, fileName, params);
  file.close();
}

}  // namespace verdanix
