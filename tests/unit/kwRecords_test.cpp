/*
 * Checks the record classes against exact byte images built by hand. It covers the stored form of
 * each class, loading by class name through the registry, old names that load as newer classes,
 * and byte-for-byte round trips. It also checks that cut or corrupt files fail with kw::Exception,
 * and how the data-file reader sorts its faults. The rest covers editing descriptions, appending
 * one record to another, converting to TVerdanixRecord16 and creating a record for each download
 * format. The small helpers below assemble the expected files from parts (class name,
 * length-prefixed image, notes, table, track). Tests that load by class name first call
 * ensureRegistered.
 */
#include "records/kwRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CapturedLog.h"
#include "ParseTrace.h"
#include "vxClock.h"
#include "vxSamples.h"

using namespace verdanix;
using vxsamples::Bytes;
using vxsamples::ImageWriter;
using vxsamples::When;

namespace {

// Runs the factory setup and class registration once per process: the static local is initialised
// by the lambda on the first call only. Every later call just reads the flag.
void ensureRegistered() {
  static bool done = [] {
    kw::initFactory();
    registerRecordClasses();
    return true;
  }();
  (void)done;
}

// Copies the sample bytes into a buffer made by TVxData::copyImage, which the record constructors
// are then given. Only CreatedForEachDownloadFormat frees such a copy itself, and only when no
// record was made from it.
unsigned char* heap(const Bytes& b) { return TVxData::copyImage(b.data(), static_cast<int>(b.size())); }
int len(const Bytes& b) { return static_cast<int>(b.size()); }

// Little-endian 32-bit field, as the stored form writes counts and lengths: le32(3) gives
// {3,0,0,0}. A negative value goes through uint32_t, so le32(-1) gives four 0xFF bytes.
Bytes le32(int v) {
  uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}
// Joins the parts in the order given, so an expected file reads left to right like the stored
// layout.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A string as stored: its characters plus a terminating zero byte. text("") is the single byte
// {0}, which is how empty descriptions and notes appear.
Bytes text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The stored bytes of an object: class name and body.
Bytes storedForm(TVxData& record) {
  // The class name comes first and the body follows, which is exactly the layout loadStored and
  // kw::TStream::loadObject expect.
  kw::TMStream s;
  kw::writeClassName(&s, &record);
  record.save(&s);
  return Bytes(s.buffer(), s.buffer() + s.size());
}

kw::TBase* loadStored(const Bytes& file) {
  kw::TMStream s(len(file));
  // The copy is skipped for an empty file, so the zero-length stream reaches the loader and must
  // fail there.
  if (!file.empty()) std::memcpy(s.buffer(), file.data(), file.size());
  return kw::TStream::loadObject(&s);
}

Bytes threeTimes() {
  // A small image of three time entries with an fo16 entry after the first. The record classes
  // count three measurements in it, so fresh records get three descriptions.
  ImageWriter w;
  When t{2024, 5, 17, 10, 0, 0};
  w.time(t).fo16(1, 2).time(vxsamples::addSeconds(t, 60)).time(vxsamples::addSeconds(t, 120));
  return w.bytes();
}

TNTable::DATA entry(int id, const char* plant) {
  TNTable::DATA d;
  // The ID is a single byte, so ids above 255 would wrap.
  d.ID = static_cast<unsigned char>(id);
  d.PlantName = plant;
  d.DataType = 1;
  d.Koef[0] = 2.0f;
  return d;
}

TGPSData::DATA point(const When& w, double lat) {
  TGPSData::DATA p;
  p.time = TVerdanixTime::pack(w.year, w.month, w.day, w.hour, w.minute, w.second);
  // Only the whole degrees of lat are kept; minutes and hemispheres are fixed, so points differ
  // only by time and degrees.
  p.latitude.degrees = static_cast<int>(lat);
  p.latitude.minutes = 30.0;
  p.latitude.hemisphere = 'N';
  p.longitude.degrees = 16;
  p.longitude.minutes = 15.0;
  p.longitude.hemisphere = 'E';
  return p;
}

}  // namespace

TEST(RecordClasses, StoredBodyOfEachClass) {
  ensureRegistered();
  const Bytes image = threeTimes();
  // The image part is its length as a 32-bit field followed by the image bytes.
  const Bytes imagePart = cat({le32(len(image)), image});
  // Notes part of a fresh record: a count of 3 (one per measurement), three empty descriptions of
  // one zero byte each, then empty notes as one more zero byte.
  const Bytes notesPart = cat({le32(3), {0, 0, 0}, {0}});
  // A table with no entries stores as one zero byte, and an empty track as a zero 32-bit count.
  const Bytes emptyTable = {0};
  const Bytes emptyTrack = le32(0);
  struct Case {
    kw::TRef<TVxData> record;
    const char* name;
    Bytes body;
  };
  // Each newer class adds one part to its predecessor's body. 10a and 11 add the notes part, 12
  // adds the table, and 13 to 16 add the track.
  Case cases[] = {
      {kw::TRef<TVxData>(new TVerdanixRecord(heap(image), len(image))), "TVerdanixRecord", imagePart},
      {kw::TRef<TVxData>(new TVerdanixRecord10(heap(image), len(image))), "TVerdanixRecord10", imagePart},
      {kw::TRef<TVxData>(new TVerdanixRecord10a(heap(image), len(image))), "TVerdanixRecord10a", cat({imagePart, notesPart})},
      {kw::TRef<TVxData>(new TVerdanixRecord11(heap(image), len(image))), "TVerdanixRecord11", cat({imagePart, notesPart})},
      {kw::TRef<TVxData>(new TVerdanixRecord12(heap(image), len(image), nullptr)), "TVerdanixRecord12", cat({imagePart, notesPart, emptyTable})},
      {kw::TRef<TVxData>(new TVerdanixRecord13(heap(image), len(image), nullptr)), "TVerdanixRecord13", cat({imagePart, notesPart, emptyTable, emptyTrack})},
      {kw::TRef<TVxData>(new TVerdanixRecord14(heap(image), len(image), nullptr)), "TVerdanixRecord14", cat({imagePart, notesPart, emptyTable, emptyTrack})},
      {kw::TRef<TVxData>(new TVerdanixRecord15(heap(image), len(image), nullptr)), "TVerdanixRecord15", cat({imagePart, notesPart, emptyTable, emptyTrack})},
      {kw::TRef<TVxData>(new TVerdanixRecord16(heap(image), len(image), nullptr)), "TVerdanixRecord16", cat({imagePart, notesPart, emptyTable, emptyTrack})},
  };
  for (auto& c : cases) {
    EXPECT_EQ(storedForm(*c.record), cat({text(c.name), c.body})) << c.name;
    // Saving does not set modified; a record freshly made from an image starts unmodified.
    EXPECT_FALSE(c.record->modified);
  }
}

TEST(RecordClasses, EveryStoredNameLoadsThroughTheRegistry) {
  ensureRegistered();
  const Bytes image = threeTimes();
  const Bytes imagePart = cat({le32(len(image)), image});
  // Three descriptions, one of them empty, followed by the notes text "Field 7".
  const Bytes notesPart = cat({le32(3), text("first"), text(""), text("third"), text("Field 7")});
  // Table with id 5 and a track of one point, in their stored forms.
  kw::TMStream tableAndTrack;
  {
    TNTable t;
    t.add(entry(5, "Wheat"));
    // The table and the track are saved one after the other into one stream, so extras holds the
    // table bytes followed by the track bytes.
    t.save(&tableAndTrack);
    TGPSData g;
    g.add(point({2024, 5, 17, 10, 0, 20}, 49));
    g.save(&tableAndTrack);
  }
  const Bytes extras(tableAndTrack.buffer(), tableAndTrack.buffer() + tableAndTrack.size());
  struct Case {
    const char* name;
    const char* loadsAs;
    int parts;  // 1 image, 2 + notes, 3 + table, 4 + track
  } cases[] = {
      {"TVerdanixRecord", "TVerdanixRecord", 1},     {"TVerdanixRecord10", "TVerdanixRecord10", 1},
      {"TSelvaro", "TVerdanixRecord10", 1},          {"TVerdanixRecord10a", "TVerdanixRecord11", 2},
      {"TVerdanixRecord11", "TVerdanixRecord11", 2}, {"TVerdanixRecord12", "TVerdanixRecord12", 3},
      {"TVerdanixRecord13", "TVerdanixRecord13", 4}, {"TVerdanixRecord14", "TVerdanixRecord14", 4},
      {"TVerdanixRecord15", "TVerdanixRecord15", 4}, {"TVerdanixRecord16", "TVerdanixRecord16", 4},
  };
  for (const auto& c : cases) {
    Bytes file = cat({text(c.name), imagePart});
    if (c.parts >= 2) file = cat({file, notesPart});
    // Cutting 34 bytes drops exactly the one-point track, so this cut depends on that track's
    // stored size. If TGPSData's stored form changes, this number must change with it.
    if (c.parts == 3) file = cat({file, Bytes(extras.begin(), extras.end() - 34)});  // table only
    if (c.parts == 4) file = cat({file, extras});
    kw::TRef<kw::TBase> object(loadStored(file));
    // Older names load as newer classes: TSelvaro as TVerdanixRecord10, and TVerdanixRecord10a as
    // TVerdanixRecord11.
    EXPECT_EQ(object->className(), c.loadsAs) << c.name;
    auto* data = object->as<TVxData>();
    EXPECT_EQ(Bytes(data->image, data->image + data->length), image);
    // Each cast succeeds only for classes derived from the named one, so each part is checked only
    // where the loaded class carries it.
    if (auto* r = dynamic_cast<TVerdanixRecord10a*>(data)) {
      EXPECT_EQ(r->descriptions, (std::vector<std::string>{"first", "", "third"}));
      EXPECT_EQ(r->notes, "Field 7");
    }
    if (auto* r = dynamic_cast<TVerdanixRecord12*>(data)) {
      EXPECT_EQ(r->nTable()->get(5).PlantName, "Wheat");
    }
    if (auto* r = dynamic_cast<TVerdanixRecord13*>(data)) {
      EXPECT_EQ(r->gpsData()->count(), 1);
    }
    // The newest class writes back what it read (older names excepted).
    if (std::string(c.name) == c.loadsAs) {
      EXPECT_EQ(storedForm(*data), file) << c.name;
    }
  }
  // A name that nobody registered makes loadObject throw rather than return null.
  EXPECT_THROW(loadStored(cat({text("TVerdanixRecord17"), imagePart})), kw::Exception);
}

TEST(RecordClasses, DemoRecordRoundTripsByteForByte) {
  ensureRegistered();
  vxsamples::Sample demo = vxsamples::demoImage();
  TNTable table;
  Bytes reply = vxsamples::calibrationTableReply();
  kw::TMStream r(len(reply));
  std::memcpy(r.buffer(), reply.data(), reply.size());
  // The table is read from a sample reply and must hold three entries before the record takes a
  // pointer to it.
  table.load(&r);
  ASSERT_EQ(table.count(), 3);
  kw::TRef<TVerdanixRecord16> rec(new TVerdanixRecord16(heap(demo.image), len(demo.image), &table));
  // A new record has one description slot per measurement of the demo image.
  ASSERT_EQ(static_cast<int>(rec->descriptions.size()), demo.measurements);
  rec->setDescription(0, "dark adapted");
  rec->notes = "Plot 4, north edge";
  for (const auto& p : vxsamples::demoTrack(0)) rec->gpsData()->add(point(p.utc, 49));
  Bytes file = storedForm(*rec);
  kw::TRef<kw::TBase> back(loadStored(file));
  auto* loaded = back->as<TVerdanixRecord16>();
  // A second save identical to the first shows that every part (image, descriptions, notes, table,
  // track) survived the load.
  EXPECT_EQ(storedForm(*loaded), file);
  EXPECT_EQ(loaded->description(0), "dark adapted");
  // The references are rebuilt from the loaded image, so their counts come from the image alone.
  EXPECT_EQ(loaded->references().zoliCount(30), 1);
  EXPECT_EQ(loaded->references().parCount(), 1);
  EXPECT_EQ(vxtest::parseTrace(*loaded).lines, demo.trace);
}

TEST(RecordClasses, ShortOrCorruptFilesFailCleanly) {
  ensureRegistered();
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).zoli(22, 1, 1, 30, 100).par(66, 50, 1, 1).fo16(1, 2);
  kw::TRef<TVerdanixRecord16> rec(new TVerdanixRecord16(heap(w.bytes()), len(w.bytes()), nullptr));
  rec->nTable()->add(entry(9, "Rye"));
  rec->gpsData()->add(point({2024, 5, 17, 10, 0, 20}, 49));
  rec->setDescription(0, "x");
  const Bytes file = storedForm(*rec);
  // Every proper prefix of the file fails with the library's error, never a crash.
  for (size_t n = 0; n < file.size(); ++n)
    EXPECT_THROW(loadStored(Bytes(file.begin(), file.begin() + static_cast<long>(n))), kw::Exception) << n;
  // Counts that the rest of the file cannot hold are refused before anything is allocated.
  const size_t name = std::strlen("TVerdanixRecord16") + 1;
  // Offset of the description count: the name (18), then the 4-byte image length, then the image
  // bytes.
  const size_t descriptionCount = name + 4 + w.bytes().size();
  // A negative count, a count that would overflow any size arithmetic, and a count larger than the
  // bytes left. All three must be refused with a "bad count" message.
  for (int bad : {-1, 0x7FFFFFFF, 1000}) {
    Bytes broken = file;
    Bytes field = le32(bad);
    std::copy(field.begin(), field.end(), broken.begin() + static_cast<long>(descriptionCount));
    try {
      loadStored(broken);
      // Reached only if the load did not throw, which makes the case fail.
      FAIL() << bad;
    } catch (const kw::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("bad count"), std::string::npos) << e.what();
    }
    broken = file;
    // The same values written into the image length field, which starts right after the name, must
    // also make the load fail.
    std::copy(field.begin(), field.end(), broken.begin() + static_cast<long>(name));
    EXPECT_THROW(loadStored(broken), kw::Exception) << "image length " << bad;
  }
  // An image with an unknown record ID fails the load of records 14 to 16.
  Bytes unknown = cat({text("TVerdanixRecord16"), le32(2), {5, 5}, le32(0), {0}, {0}, le32(0)});
  vxtest::TempFolder folder;
  setenv("VERDANIX_TEMP", folder.path().c_str(), 1);
  EXPECT_THROW(loadStored(unknown), kw::Exception);
}

// Reading a data file tells a file of another kind from a damaged record file, and both from
// one that cannot be opened; a good file gives its record.
TEST(RecordClasses, DataFilesReadBackOrSayWhatKeptThem) {
  ensureRegistered();
  vxtest::TempFolder folder;
  setenv("VERDANIX_TEMP", folder.path().c_str(), 1);
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).fo16(1, 2).fo16(3, 4);
  kw::TRef<TVerdanixRecord16> rec(new TVerdanixRecord16(heap(w.bytes()), len(w.bytes()), nullptr));
  const Bytes good = storedForm(*rec);
  // Keeps embedded zero bytes, which a C-string conversion would cut off.
  auto asText = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  struct Case {
    const char* what;
    std::string bytes;
    TDataFileFault fault;
  } cases[] = {
      {"a record", asText(good), TDataFileFault::none},
      {"an old class name", asText(cat({text("TSelvaro"), le32(2), {3, 4}})), TDataFileFault::none},
      {"text", "just some words", TDataFileFault::notDataFile},
      {"empty", "", TDataFileFault::notDataFile},
      {"a long name", std::string(300, 'T'), TDataFileFault::notDataFile},
      {"no record class", std::string("TNTable\0\0", 9), TDataFileFault::notDataFile},
      {"cut short", asText(Bytes(good.begin(), good.end() - 3)), TDataFileFault::damaged},
      {"name only", asText(text("TVerdanixRecord16")), TDataFileFault::damaged},
      {"a bad count", asText(cat({text("TVerdanixRecord16"), le32(3221)})), TDataFileFault::damaged},
      {"an unknown record ID", asText(cat({text("TVerdanixRecord16"), le32(2), {5, 5}, le32(0), {0}, {0}, le32(0)})),
       TDataFileFault::damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases reuse one path, and each write replaces the previous case's file.
    const std::string path = folder.file("file.dat");
    vxtest::writeFile(path, c.bytes);
    // A fresh capture for each case, so the check below sees only this read's log.
    vxtest::CapturedLog log;
    TDataFileRead read = readDataFile(path);
    // Taking the record into a TRef releases it at the end of the iteration.
    kw::TRef<TVxData> record(read.record);
    EXPECT_EQ(read.fault, c.fault);
    EXPECT_EQ(read.record != nullptr, c.fault == TDataFileFault::none);
    // The reader's own message is logged, and only there.
    if (c.fault != TDataFileFault::none) {
      EXPECT_FALSE(read.message.empty());
      // Only the first 20 characters are searched for, which still ties the log entry to this
      // message.
      EXPECT_NE(log.text().find(read.message.substr(0, 20)), std::string::npos) << read.message;
    }
  }
  TDataFileRead missing = readDataFile(folder.file("missing.dat"));
  EXPECT_EQ(missing.fault, TDataFileFault::cannotOpen);
  // The reason is the system's error text for the failed open: a missing file here, a directory
  // below.
  EXPECT_EQ(missing.reason, "No such file or directory");
  TDataFileRead folderRead = readDataFile(folder.path());
  EXPECT_EQ(folderRead.fault, TDataFileFault::cannotOpen);
  EXPECT_EQ(folderRead.reason, "Is a directory");
  // The fault text uses the name passed in, not the path that failed to open.
  EXPECT_EQ(dataFileFaultText(missing, "m.dat"), "The file \"m.dat\" cannot be opened: No such file or directory.");
}

TEST(RecordClasses, DescriptionsAndModifiedFlag) {
  kw::TRef<TVerdanixRecord11> r(new TVerdanixRecord11(heap(threeTimes()), len(threeTimes())));
  EXPECT_EQ(r->descriptions.size(), 3u);
  // Setting an empty description to empty is no change and leaves modified false; setting a
  // different text sets it.
  r->setDescription(1, "");
  EXPECT_FALSE(r->modified);
  r->setDescription(1, "leaf 2");
  EXPECT_TRUE(r->modified);
  EXPECT_EQ(r->description(1), "leaf 2");
  // Reads outside the list give an empty string, but a write at a negative index throws.
  EXPECT_EQ(r->description(3), "");
  EXPECT_EQ(r->description(-1), "");
  EXPECT_THROW(r->setDescription(-1, "x"), kw::Exception);
  // A file with fewer descriptions than measurements: empty texts, and an edit grows the list.
  ensureRegistered();
  Bytes image = threeTimes();
  // The stored count is 1 although the image has three measurements: the description "only"
  // follows, then empty notes.
  Bytes file = cat({text("TVerdanixRecord11"), le32(len(image)), image, le32(1), text("only"), text("")});
  kw::TRef<kw::TBase> loaded(loadStored(file));
  auto* short11 = loaded->as<TVerdanixRecord11>();
  EXPECT_EQ(short11->description(0), "only");
  EXPECT_EQ(short11->description(2), "");
  // Writing empty text beyond the stored list neither grows it nor sets modified; the non-empty
  // write at index 2 grows the list and fills the gap with "".
  short11->setDescription(2, "");
  EXPECT_FALSE(short11->modified);
  short11->setDescription(2, "third");
  EXPECT_EQ(short11->descriptions, (std::vector<std::string>{"only", "", "third"}));
  EXPECT_TRUE(short11->modified);
}

TEST(RecordClasses, AppendMergesEveryPart) {
  ImageWriter two;
  // Two time entries and a zoli entry, so b brings two measurements and one reference.
  two.time({2024, 5, 18, 8, 0, 0}).zoli(22, 1, 1, 30, 200).time({2024, 5, 18, 8, 1, 0});
  kw::TRef<TVerdanixRecord16> a(new TVerdanixRecord16(heap(threeTimes()), len(threeTimes()), nullptr));
  a->notes = "A";
  a->nTable()->add(entry(2, "old"));
  a->nTable()->add(entry(3, "three"));
  kw::TRef<TVerdanixRecord13> b(new TVerdanixRecord13(heap(two.bytes()), len(two.bytes()), nullptr));
  b->notes = "B";
  b->setDescription(0, "b0");
  b->setDescription(1, "b1");
  b->nTable()->add(entry(1, "one"));
  b->nTable()->add(entry(2, "new"));
  b->gpsData()->add(point({2024, 5, 18, 8, 0, 30}, 48));
  // The merge appends b's descriptions after a's three and joins the notes. In the table, an entry
  // of b replaces a's entry with the same ID (2 becomes "new"); other IDs from both are kept. b's
  // track point is added.
  ASSERT_TRUE(a->append(b.get()));
  EXPECT_TRUE(a->modified);
  EXPECT_EQ(a->descriptions, (std::vector<std::string>{"", "", "", "b0", "b1"}));
  EXPECT_EQ(a->notes, "AB");
  EXPECT_EQ(a->nTable()->get(1).PlantName, "one");
  EXPECT_EQ(a->nTable()->get(2).PlantName, "new");
  EXPECT_EQ(a->nTable()->get(3).PlantName, "three");
  EXPECT_EQ(a->gpsData()->count(), 1);
  EXPECT_EQ(a->references().zoliCount(30), 1);

  // A plain image record brings measurements without descriptions; the notes stay.
  kw::TRef<TVerdanixRecord> plain(new TVerdanixRecord(heap(threeTimes()), len(threeTimes())));
  ASSERT_TRUE(a->append(plain.get()));
  // Three more measurements from the plain image: 5 + 3 = 8, all with empty descriptions.
  EXPECT_EQ(a->descriptions.size(), 8u);
  EXPECT_EQ(a->description(7), "");
  EXPECT_EQ(a->notes, "AB");
  EXPECT_EQ(a->references().zoliCount(30), 2);  // every rebuild adds the whole image again

  // A record appended to itself doubles every part.
  ASSERT_TRUE(a->append(a.get()));
  EXPECT_EQ(a->descriptions.size(), 16u);
  // After doubling, the copy of index 3 ("b0") sits at 3 + 8 = 11.
  EXPECT_EQ(a->description(11), "b0");
  EXPECT_EQ(a->notes, "ABAB");
  EXPECT_EQ(a->gpsData()->count(), 2);
  EXPECT_EQ(a->references().zoliCount(30), 4);  // the doubled image holds two references

  // Something that is no record changes nothing and does not rebuild.
  kw::TPersist other;
  // An object that is no TVxData makes append return false without touching the record.
  EXPECT_FALSE(a->append(&other));
  EXPECT_EQ(a->references().zoliCount(30), 4);
}

TEST(RecordClasses, AppendOfABadImageChangesNothing) {
  vxtest::TempFolder folder;
  setenv("VERDANIX_TEMP", folder.path().c_str(), 1);
  kw::TRef<TVerdanixRecord16> a(new TVerdanixRecord16(heap(threeTimes()), len(threeTimes()), nullptr));
  a->notes = "A";
  // A seven-byte image that the parser refuses.
  kw::TRef<TVxData> bad(new TVxData(heap({1, 0x10, 0, 0, 0x20, 5, 0}), 7));
  EXPECT_THROW(a->append(bad.get()), kw::Exception);
  // The failed append leaves length, descriptions and modified as they were before the call.
  EXPECT_EQ(a->length, len(threeTimes()));
  EXPECT_EQ(a->descriptions.size(), 3u);
  EXPECT_FALSE(a->modified);
  // The constructors from an image throw the parser's error.
  EXPECT_THROW(TVerdanixRecord11(heap({5}), 1), kw::Exception);
}

TEST(RecordClasses, ConversionToTheNewestClass) {
  ensureRegistered();
  kw::TRef<TVerdanixRecord16> newest(new TVerdanixRecord16());
  kw::TRef<TVerdanixRecord16> same(convertToRecord16(newest.get()));
  // A record that already is a TVerdanixRecord16 is returned as is, now held by two references.
  EXPECT_EQ(same.get(), newest.get());
  EXPECT_EQ(newest->refCount(), 2);

  struct Case {
    kw::TRef<TVxData> old;
    bool modified;
  };
  ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).zoli(22, 1, 1, 45, 70);
  Case cases[] = {
      {kw::TRef<TVxData>(new TVerdanixRecord(heap(w.bytes()), len(w.bytes()))), false},
      {kw::TRef<TVxData>(new TVerdanixRecord11(heap(w.bytes()), len(w.bytes()))), true},
      {kw::TRef<TVxData>(new TVerdanixRecord13(heap(w.bytes()), len(w.bytes()), nullptr)), false},
      {kw::TRef<TVxData>(new TVerdanixRecord15(heap(w.bytes()), len(w.bytes()), nullptr)), true},
  };
  for (auto& c : cases) {
    c.old->modified = c.modified;
    // setDescription sets modified, so the case's flag is assigned again afterwards to be what
    // conversion must carry over.
    if (auto* r = dynamic_cast<TVerdanixRecord10a*>(c.old.get())) r->setDescription(0, "kept");
    c.old->modified = c.modified;
    kw::TRef<TVerdanixRecord16> converted(convertToRecord16(c.old.get()));
    // Any older class gives a new object that has its own copy of the image.
    EXPECT_NE(static_cast<TVxData*>(converted.get()), c.old.get());
    EXPECT_EQ(converted->modified, c.modified) << c.old->className();
    EXPECT_EQ(converted->length, len(w.bytes()));
    EXPECT_EQ(converted->references().zoliReference(TVerdanixTime::pack(2024, 5, 17, 11, 0, 0), 45), 70.0f);
    // Only classes derived from TVerdanixRecord10a carry descriptions to convert; the others give
    // "".
    EXPECT_EQ(converted->description(0), dynamic_cast<TVerdanixRecord10a*>(c.old.get()) ? "kept" : "");
  }
  // A stored older format is read as its class and shown as a record 16.
  kw::TRef<TVerdanixRecord11> eleven(new TVerdanixRecord11(heap(w.bytes()), len(w.bytes())));
  Bytes file = storedForm(*eleven);
  // Removes the 18-byte name "TVerdanixRecord11" with its zero byte and puts the older name in its
  // place.
  file.erase(file.begin(), file.begin() + 18);
  file = cat({text("TVerdanixRecord10a"), file});
  kw::TRef<kw::TBase> loaded(loadStored(file));
  EXPECT_EQ(loaded->className(), "TVerdanixRecord11");
  kw::TRef<TVerdanixRecord16> shown(convertToRecord16(loaded->as<TVxData>()));
  EXPECT_EQ(shown->className(), "TVerdanixRecord16");
  // Converting a freshly loaded record leaves it unmodified, even though its stored class was
  // older.
  EXPECT_FALSE(shown->modified);
}

TEST(RecordClasses, CreatedForEachDownloadFormat) {
  TNTable table;
  table.add(entry(4, "Oat"));
  // Formats 9 and 17 lie outside the range; 10 to 16 each give a record, and format 10 gives
  // TVerdanixRecord10a.
  for (int format = 9; format <= 17; ++format) {
    unsigned char* image = heap(threeTimes());
    kw::TRef<TVxData> r(createRecordForFormat(format, image, len(threeTimes()), &table));
    if (format < 10 || format > 16) {
      EXPECT_FALSE(r) << format;
      std::free(image);  // still the caller's
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->className(), format == 10 ? std::string("TVerdanixRecord10a") : "TVerdanixRecord" + std::to_string(format));
    // Classes from TVerdanixRecord12 on take the given table, so its entry with id 4 is found.
    if (auto* t = dynamic_cast<TVerdanixRecord12*>(r.get())) {
      EXPECT_EQ(t->nTable()->get(4).PlantName, "Oat");
    }
    EXPECT_EQ(r->as<TVerdanixRecord10a>()->descriptions.size(), 3u);
  }
}
