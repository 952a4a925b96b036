#pragma once
// The calibration table (N-table) of nitrogen-measuring instruments: entries by a one-byte id,
// each with descriptive texts, a data type and the four coefficients of its formula.
#include <map>
#include <string>

#include "core/kwBase.h"
#include "core/kwStream.h"

namespace verdanix {

class TNTable : public kw::TStorable, public kw::TPersist {
public:
  struct DATA {
    unsigned char ID = 0;
    std::string PlantName;
    std::string PartName;
    std::string ResultName;
    std::string SourceName;
    std::string Version;
    unsigned char DataType = 0;
    float Koef[4] = {0, 0, 0, 0};
  };

  TNTable() = default;
  TNTable(const TNTable&) = default;
  TNTable& operator=(const TNTable&) = default;
  ~TNTable() override;

  // Inserts the entry under its ID or replaces the entry with that id. Id 0 is the end marker
  // of the stored form and is refused: "TNTable::add -> id 0 is reserved".
  void add(const DATA& entry);
  // A copy of the entry with that id; "Unknown id for N-Table" when there is none.
  DATA get(unsigned char id) const;
  bool contains(unsigned char id) const { return items_.count(id) != 0; }
  // Adds every entry of the other table; entries whose ids the other lacks stay.
  void copy(const TNTable& other);
  void clear() { items_.clear(); }
  int count() const { return static_cast<int>(items_.size()); }
  bool isEmpty() const { return items_.empty(); }
  // The entries in ascending id order.
  const std::map<unsigned char, DATA>& items() const { return items_; }

  // Empties the table, then copies a TNTable; a null source leaves it empty; another class
  // throws "TNTable::assign -> expected TNTable got %s".
  void assign(kw::TBase* source) override;

  // Stored form: per entry in id order the id byte, five zero-terminated texts, the data-type
  // byte and four little-endian floats; one zero byte ends the table.
  void save(kw::TStream* stream) override;
  // Clears, then reads entries up to the end marker. A stream that ends where an id belongs
  // ends the table there (logged); one that ends inside an entry throws, keeping the entries
  // read before it.
  void load(kw::TStream* stream) override;

private:
  std::map<unsigned char, DATA> items_;
};

}  // namespace verdanix
