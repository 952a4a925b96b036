#pragma once
// The tab-separated text export of a record view's measurements: a short header, then the
// standard table (one line per measurement without a curve, one column per value name) and
// the transposed table (one line per value name, one cell per curve measurement). Every cell
// and name is followed by a tab; lines end in a line feed.
#include <set>
#include <string>

#include "core/kwStream.h"
#include "items/kwTavoData.h"

namespace verdanix {

// What the export writes.
struct TParameters {
  std::set<std::string> items;  // measurement names to write (a dataset's getName)
  bool sourceData = true;       // cells that are not computed (readings, "id", "description")
  bool computedValues = false;  // computed cells
  bool selectedOnly = false;    // only the measurement at `selected`
  bool description = false;     // the "description" column even without sourceData
  int selected = 0;             // position of the current measurement in the view's list
};

// Writes the export to an open stream. Nothing at all is written when no measurement is
// chosen.
void exportText(kw::TStream& stream, const TDataList& list, const std::string& fileName, const TParameters& params);
// The two tables; used by exportText.
void writeStandardTable(kw::TStream& stream, const TDataList& list, const std::string& fileName,
                        const TParameters& params);
void writeTransposedTable(kw::TStream& stream, const TDataList& list, const std::string& fileName,
                          const TParameters& params);

// Writes the export to a file: a temporary beside it replaces the file only when everything
// was written; a failure throws and leaves the old file as it was.
void exportTextFile(const std::string& path, const TDataList& list, const std::string& fileName,
                    const TParameters& params);

// A name or cell text as it goes into the table: tabs, carriage returns and line feeds
// become blanks, so a text can never break a line or a column.
std::string tableText(const std::string& text);

}  // namespace verdanix
