#include "exports/kwTextExport.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "items/kwPData.h"
#include "exports/kwUtf8Stream.h"
#include "core/kwUtils.h"
#include "core/kwValues.h"

namespace verdanix {

namespace {

constexpr std::string_view kRule = "-----------------------------------\n";  // 35 hyphens

void put(kw::TStream& stream, std::string_view text) {
  if (!text.empty()) stream.write(text.data(), static_cast<int>(text.size()));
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

// A measurement's cells, filled afresh into a map the export reuses. False when the
// measurement is not chosen, or cannot name itself or give its cells (an item that throws;
// logged).
bool fillCells(TTavoDataset* dataset, size_t position, const TParameters& params, TMapValues& cells) {
  cells.values.clear();
  cells.keys.clear();
  try {
    if (!params.items.count(dataset->getName())) return false;
    dataset->fillValues(cells);
  } catch (const kw::Exception& e) {
    kw::logPrint("exportText -> measurement %zu left out: %s\n", position, e.what());
    return false;
  }
  return true;
}

// Adds the cells to the union: a new name goes at the end, a known one keeps its place.
void merge(TMapValues& all, const TMapValues& cells) {
  for (const std::string& name : cells.keys) all.set(name, *cells.find(name));
}

// The chosen names of a table in the union's order, each with its place, so a measurement's
// cells are put in place by position instead of being looked up name by name.
struct Columns {
  Columns(const TMapValues& all, const TParameters& params) {
    for (const std::string& name : all.keys)
      if (isChosenName(name, all, params)) {
        position.emplace(name, names.size());
        names.push_back(name);
      }
  }
  // The measurement's cell for each column (null where it has none).
  void place(const TMapValues& cells, std::vector<const TValue*>& slots) const {
    slots.assign(names.size(), nullptr);
    for (const auto& [name, cell] : cells.values) {
      auto it = position.find(name);
      if (it != position.end()) slots[it->second] = &cell;
    }
  }
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
};

void appendCell(std::string& line, const std::string& text) {
  line += tableText(text);
  line += '\t';
}

// The collected positions (from 1) of the measurements with or without a curve, in order.
std::vector<size_t> withCurve(const TDataList& list, bool curves) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < list.size(); ++i)
    if (hasCurve(list[i]) == curves) positions.push_back(i + 1);
  return positions;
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

// The union of the names comes first (each measurement's cells are made and dropped), then
// each row is made again and written as it is produced.
void writeStandardTable(kw::TStream& stream, const TDataList& list, const std::string& fileName,
                        const TParameters& params) {
  TMapValues cells, all;
  std::vector<size_t> rows;
  for (size_t position : withCurve(list, false))
    if (fillCells(list[position - 1], position, params, cells)) {
      merge(all, cells);
      rows.push_back(position);
    }

  put(stream, "Verdanix ASCII Export File\n");
  put(stream, kRule);
  put(stream, "File Name: ");
  put(stream, fileName);
  put(stream, "\n");
  put(stream, kRule);

  const Columns columns(all, params);
  std::string line;
  if (!all.empty()) {
    line = "index\t";
    for (const std::string& name : columns.names) appendCell(line, name);
  }
  line += '\n';
  put(stream, line);

  std::vector<const TValue*> slots;
  for (size_t position : rows) {
    if (!fillCells(list[position - 1], position, params, cells)) continue;
    columns.place(cells, slots);
    line.clear();
    appendCell(line, std::to_string(position));
    for (const TValue* cell : slots) appendCell(line, cell ? cell->format() : std::string());
    line += '\n';
    put(stream, line);
  }
}

// Each row holds one cell per curve measurement, so every measurement's cell texts are kept
// (packed, by row position) until the rows are written.
void writeTransposedTable(kw::TStream& stream, const TDataList& list, const std::string& /*fileName*/,
                          const TParameters& params) {
  TMapValues cells, all;
  std::vector<size_t> measured;
  for (size_t position : withCurve(list, true))
    if (fillCells(list[position - 1], position, params, cells)) {
      // "index" leads the rows; as a text it is not computed.
      if (measured.empty()) all["index"].setText("");
      merge(all, cells);
      measured.push_back(position);
    }

  const Columns rows(all, params);
  struct Texts {
    std::string text;          // the cells' texts one after another
    std::vector<size_t> ends;  // where the text of each row ends
  };
  std::vector<Texts> columns;
  columns.reserve(measured.size());
  std::vector<const TValue*> slots;
  for (size_t position : measured) {
    Texts& texts = columns.emplace_back();
    if (fillCells(list[position - 1], position, params, cells))
      cells.set("index", TValue(static_cast<float>(position), 0, false));
    else
      cells = TMapValues();
    rows.place(cells, slots);
    texts.ends.reserve(slots.size());
    for (const TValue* cell : slots) {
      if (cell) texts.text += tableText(cell->format());
      texts.ends.push_back(texts.text.size());
    }
  }

  std::string line;
  for (size_t r = 0; r < rows.names.size(); ++r) {
    line.clear();
    appendCell(line, rows.names[r]);
    for (const Texts& texts : columns) {
      const size_t begin = r == 0 ? 0 : texts.ends[r - 1];
      line.append(texts.text, begin, texts.ends[r] - begin);
      line += '\t';
    }
    line += '\n';
    put(stream, line);
  }
}

void exportTextFile(const std::string& path, const TDataList& list, const std::string& fileName,
                    const TParameters& params) {
  kw::TUtf8FStream file(path);
  exportText(file, list, fileName, params);
  file.close();
}

}  // namespace verdanix
