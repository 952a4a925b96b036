/*
 * Unit tests for TNTable, a table of coefficient entries keyed by a one-byte id. The helpers build
 * entries with predictable fields, save a table into an in-memory stream and feed bytes back
 * through load. Each test can then compare exact stored bytes and the ascending id list that
 * items() yields. The tests pin the stored layout, the merge and replace rules of copy and assign,
 * the refusal of id 0, and how load treats a missing end marker, a cut entry and a repeated id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/kwNTable.h"
#include "core/kwStream.h"

namespace {

using verdanix::TNTable;

// DataType is derived from the id, so a loaded entry can be checked against its source: id 5 gives
// 105. Koef[1..3] are fixed and only Koef[0] varies.
TNTable::DATA entry(unsigned char id, const char* plant = "", float k0 = 0) {
  TNTable::DATA e;
  e.ID = id;
  e.PlantName = plant;
  e.DataType = static_cast<unsigned char>(id + 100);
  e.Koef[0] = k0;
  e.Koef[1] = 1.5f;
  e.Koef[2] = -2.0f;
  e.Koef[3] = 0.25f;
  return e;
}

// Returns exactly the bytes save wrote, taken from the stream's buffer up to its size.
std::vector<unsigned char> saved(TNTable& t) {
  kw::TMStream s(0);
  t.save(&s);
  return {s.buffer(), s.buffer() + s.size()};
}

std::vector<int> ids(const TNTable& t) {
  std::vector<int> r;
  for (const auto& [id, e] : t.items()) r.push_back(id);
  return r;
}

// Writing leaves the stream position after the data, so it is moved back to the start before load
// reads.
void loadBytes(TNTable& t, const std::vector<unsigned char>& bytes) {
  kw::TMStream s(0);
  s.write(bytes.data(), static_cast<int>(bytes.size()));
  s.seek(0, 0);
  t.load(&s);
}

TEST(NTable, StoredFormBytes) {
  TNTable empty;
  // An empty table is stored as just the terminating 0 byte.
  EXPECT_EQ(saved(empty), std::vector<unsigned char>{0});

  TNTable t;
  TNTable::DATA e;
  e.ID = 9;
  e.DataType = 3;
  e.Koef[0] = 1.0f;  // 00 00 80 3F
  e.Koef[3] = -2.0f;  // 00 00 00 C0
  t.add(e);
  // Layout traced: id 9, then five empty texts each stored as one 0, then DataType 3, then four
  // little-endian floats, then the end marker 0. That is 1 + 5 + 1 + 16 + 1 = 24 bytes.
  const std::vector<unsigned char> expected = {9, 0, 0, 0, 0, 0, 3, 0, 0, 0x80, 0x3F, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0xC0, 0};
  EXPECT_EQ(saved(t), expected);

  TNTable named;
  auto n = entry(1, "Wheat");
  n.PartName = "leaf";
  n.Version = "v2";
  named.add(n);
  auto bytes = saved(named);
  // The texts start after the one id byte. Wheat, leaf, two empty texts and v2, each followed by
  // 0, fill 16 bytes.
  const std::string texts(bytes.begin() + 1, bytes.begin() + 1 + 16);
  EXPECT_EQ(texts, std::string("Wheat\0leaf\0\0\0v2\0", 16));
  // 1 id byte + 16 text bytes + 1 DataType byte + 16 float bytes + 1 end marker.
  EXPECT_EQ(bytes.size(), 1u + 16 + 1 + 16 + 1);
}

TEST(NTable, SavesInIdOrderAndLoadsBackEveryField) {
  TNTable t;
  for (unsigned char id : {7, 2, 5, 255, 1}) t.add(entry(id, "p", float(id)));
  auto e = entry(5, "Barley", 3.5f);
  e.PartName = "ear";
  e.ResultName = "N [%]";
  e.SourceName = "lab";
  e.Version = "1.0";
  t.add(e);  // replaces every field of id 5
  // Ids were added as 7, 2, 5, 255, 1 and come back ascending, 255 included. The second add of id
  // 5 did not create a second entry.
  EXPECT_EQ(ids(t), (std::vector<int>{1, 2, 5, 7, 255}));

  TNTable back;
  back.add(entry(42));  // load starts from an empty table
  loadBytes(back, saved(t));
  EXPECT_EQ(ids(back), (std::vector<int>{1, 2, 5, 7, 255}));
  auto got = back.get(5);
  EXPECT_EQ(got.ID, 5);
  EXPECT_EQ(got.PlantName, "Barley");
  EXPECT_EQ(got.PartName, "ear");
  EXPECT_EQ(got.ResultName, "N [%]");
  EXPECT_EQ(got.SourceName, "lab");
  EXPECT_EQ(got.Version, "1.0");
  EXPECT_EQ(got.DataType, 105);
  EXPECT_EQ(got.Koef[0], 3.5f);
  EXPECT_EQ(got.Koef[3], 0.25f);
  // Saving the reloaded table reproduces the original bytes, so a round trip loses and reorders
  // nothing.
  EXPECT_EQ(saved(back), saved(t));
}

TEST(NTable, GetCopyAndAssign) {
  TNTable a, b;
  a.add(entry(1, "a1"));
  a.add(entry(2, "a2"));
  b.add(entry(2, "b2"));
  b.add(entry(3, "b3"));
  // copy merges: ids of a overwrite the same ids in b (2 becomes a2), while ids only in b stay (3
  // keeps b3).
  b.copy(a);
  EXPECT_EQ(ids(b), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b.get(2).PlantName, "a2");
  EXPECT_EQ(b.get(3).PlantName, "b3");
  try {
    b.get(4);
    FAIL() << "missing id accepted";
  } catch (const kw::Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown id for N-Table");
  }

  TNTable c;
  c.add(entry(9));
  c.assign(&a);
  EXPECT_EQ(ids(c), (std::vector<int>{1, 2}));
  c.assign(&c);  // assigning a table to itself keeps it
  EXPECT_EQ(ids(c), (std::vector<int>{1, 2}));
  // A null source empties the table.
  c.assign(nullptr);
  EXPECT_TRUE(c.isEmpty());

  c.add(entry(9));
  kw::TMStream other(0);
  try {
    // A source of another class throws, and the table is left empty even so.
    c.assign(&other);
    FAIL() << "assign from another class accepted";
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TNTable::assign -> expected TNTable got ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(c.isEmpty());
}

TEST(NTable, IdZeroNeverEntersTheTable) {
  TNTable t;
  t.add(entry(3));
  EXPECT_THROW(t.add(entry(0)), kw::Exception);
  EXPECT_EQ(ids(t), std::vector<int>{3});
  // Were id 0 stored, reloading would stop at it and read the rest as garbage.
  TNTable back;
  loadBytes(back, saved(t));
  EXPECT_EQ(ids(back), std::vector<int>{3});
}

TEST(NTable, ShortAndRepeatedInput) {
  TNTable full;
  full.add(entry(1, "one"));
  full.add(entry(2, "two"));
  auto bytes = saved(full);

  // Without its end marker the table ends at the end of the stream.
  TNTable t;
  // Dropping the last byte removes only the end marker, and both entries still load.
  loadBytes(t, {bytes.begin(), bytes.end() - 1});
  EXPECT_EQ(ids(t), (std::vector<int>{1, 2}));
  // Loading an empty stream still clears what the table held.
  loadBytes(t, {});
  EXPECT_TRUE(t.isEmpty());

  // A cut inside the second entry keeps the first and reports the cut.
  const size_t firstEntry = (bytes.size() - 1) / 2;
  // Cuts run from 27, just after the second id byte, to 51, one float byte short, so every cut
  // lands inside the second entry.
  for (size_t cut = firstEntry + 1; cut < bytes.size() - 1; ++cut) {
    TNTable p;
    kw::TMStream s(0);
    s.write(bytes.data(), static_cast<int>(cut));
    s.seek(0, 0);
    EXPECT_THROW(p.load(&s), kw::Exception) << cut;
    EXPECT_EQ(ids(p), std::vector<int>{1}) << cut;
  }

  // An id stored twice keeps the later entry.
  std::vector<unsigned char> twice(bytes.begin(), bytes.begin() + firstEntry);
  auto second = entry(1, "later");
  TNTable one;
  one.add(second);
  auto more = saved(one);
  twice.insert(twice.end(), more.begin(), more.end());
  loadBytes(t, twice);
  EXPECT_EQ(ids(t), std::vector<int>{1});
  EXPECT_EQ(t.get(1).PlantName, "later");
}

}  // namespace
