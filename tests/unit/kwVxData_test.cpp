/*
 * Tests the record image TVxData and its parser, which walks the image record by record on the
 * leading ID byte and reports each record through the callbacks of a TVxDataEvent. The tests check
 * the per-ID length table, the traces of two sample images and the decoding of single records.
 * They also check the log for records nobody listens to, and the error for an unknown ID, with its
 * image dump to error-data.bin under VERDANIX_TEMP. Further tests cover cut-off last records,
 * appending images and the stored form: a 4-byte little-endian length followed by the image.
 */
#include "records/kwVxData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "CapturedLog.h"
#include "ParseTrace.h"
#include "vxSamples.h"

using verdanix::TVxData;
using verdanix::TVxDataEvent;
using vxsamples::Bytes;

namespace {

// A record over a heap copy of exactly these bytes (a read past the end shows under ASan).
TVxData* record(const Bytes& b) {
  // The record gets a copy of exactly size bytes, so any read beyond the last record touches
  // memory outside the allocation.
  return new TVxData(TVxData::copyImage(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
}

std::vector<std::string> linesOf(const Bytes& b) {
  kw::TRef<TVxData> d(record(b));
  return vxtest::parseTrace(*d).lines;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the private folder (error-data.bin) at a test folder while it lives.
struct PrivateFolder {
  vxtest::TempFolder folder;
  std::string old;
  // Tells an unset variable apart from an empty one, so the destructor can unset it again rather
  // than leave it empty.
  bool had;
  PrivateFolder() {
    const char* o = std::getenv("VERDANIX_TEMP");
    had = o != nullptr;
    if (had) old = o;
    setenv("VERDANIX_TEMP", folder.path().c_str(), 1);
  }
  ~PrivateFolder() {
    if (had) setenv("VERDANIX_TEMP", old.c_str(), 1);
    else unsetenv("VERDANIX_TEMP");
  }
};

}  // namespace

// Known IDs give their fixed length, counting the ID byte, and every other value from -1 to 256
// gives 0. For IDs 7, 8 and 13 the table holds only the fixed head, and a length field adds the
// rest.
TEST(RecordParser, LengthOfEveryRecordId) {
  std::map<int, int> known = {{1, 5},   {2, 9},   {3, 5},   {4, 5},   {7, 13},  {8, 3},   {10, 9},
                              {11, 9},  {12, 17}, {13, 3},  {16, 5},  {17, 5},  {18, 6},  {19, 9},
                              {20, 5},  {21, 8},  {22, 8},  {23, 14}, {32, 13}, {33, 13}, {48, 5},
                              {49, 5},  {50, 5},  {51, 5},  {52, 5},  {64, 3},  {65, 5},  {66, 5},
                              {80, 9},  {96, 9},  {130, 9}, {131, 5}, {132, 5}, {138, 9}, {139, 9},
                              {140, 17}};
  for (int id = -1; id <= 256; ++id) {
    auto it = known.find(id);
    EXPECT_EQ(TVxData::recordLength(id), it == known.end() ? 0 : it->second) << id;
  }
}

// Each sample must yield exactly one begin and one end callback and the trace its writer recorded.
TEST(RecordParser, SampleImagesReportWhatTheirWriterWrote) {
  for (const vxsamples::Sample& s : {vxsamples::everyRecordImage(), vxsamples::demoImage()}) {
    ASSERT_GT(s.image.size(), 256u);
    kw::TRef<TVxData> d(record(s.image));
    vxtest::ParseTrace t = vxtest::parseTrace(*d);
    EXPECT_EQ(t.begins, 1);
    EXPECT_EQ(t.ends, 1);
    EXPECT_EQ(t.lines, s.trace);
    EXPECT_GE(s.measurements, 3);
  }
  // The first sample holds every record ID the parser knows.
  Bytes image = vxsamples::everyRecordImage().image;
  std::set<int> seen;
  // Walks the image apart from the parser. ID 7 adds the big-endian 16-bit count at offsets 11 and
  // 12 to its 13 bytes; IDs 8 and 13 add the count at offsets 1 and 2 to 3. For example, 8, 0x00,
  // 0x05 spans 3 + 5 = 8 bytes.
  for (size_t p = 0; p < image.size();) {
    int id = image[p];
    seen.insert(id);
    int n = TVxData::recordLength(id);
    ASSERT_GT(n, 0);
    if (id == 7) n = 13 + image[p + 11] * 256 + image[p + 12];
    if (id == 8 || id == 13) n = 3 + image[p + 1] * 256 + image[p + 2];
    p += static_cast<size_t>(n);
  }
  for (int id = 0; id < 256; ++id)
    if (TVxData::recordLength(id)) {
      EXPECT_TRUE(seen.count(id)) << "no record " << id;
    }
}

// Multi-byte integers are big-endian, while floats are little-endian, so 00 00 80 3F is 1. In the
// GPS record the high bit of a minutes byte picks the hemisphere: 0x8E gives W and 0x0E gives E,
// both with 14 minutes.
TEST(RecordParser, FieldFormsOfSingleRecords) {
  struct Case {
    Bytes image;
    std::vector<std::string> lines;
  } cases[] = {
      {{18, 7, 0x00, 0x00, 0x80, 0x3F}, {"n 7 1"}},           // little-endian float
      {{20, 0xFF, 0xFF, 0xFF, 0xFF}, {"float 20 -1"}},         // signed 32-bit integer as float
      {{48, 0x00, 0x00, 0xC8, 0x41}, {"float 48 25"}},
      {{10, 0x80, 0, 0, 0, 0, 0, 0, 1}, {"fo -2147483648 1"}},
      {{3, 0xFF, 0xFF, 0x00, 0x01}, {"fo 65535 1"}},          // 16-bit values are unsigned
      {{64, 0x05, 0xDC}, {"par 64 0 0 1500"}},
      {{65, 0xFF, 0xFE, 3, 4}, {"par 65 3 4 65534"}},
      {{80, 25, 12, 0x8E, 17, 25, 12, 0x0E, 17}, {"gps 17 14.1225 W 17 14.1225 N"}},
      {{80, 25, 12, 0x0E, 17, 0, 0, 0x9E, 49}, {"gps 17 14.1225 E 49 30.0000 S"}},
      {{96, 1, 0x02, 0x8A, 50, 0x00, 0x00, 0x48, 0x42}, {"light 1 650 50 50"}},
      {{7, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"measure 41424300000000000000 0 "}},
      {{22, 1, 2, 30, 0xFF, 0xFF, 0xFF, 0xFF}, {"zoli 22 1 2 30 -1"}},
      {{23, 2, 0, 0, 0, 17, 0, 0, 1, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF}, {"rzi 2 17 480 -1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(linesOf(c.image), c.lines) << int(c.image[0]);
}

// An empty record still gets one begin and one end callback, with nothing between them.
TEST(RecordParser, LogsAndSkipsRecordsWithoutClosures) {
  vxtest::CapturedLog log;
  kw::TRef<TVxData> empty(new TVxData());
  vxtest::ParseTrace t = vxtest::parseTrace(*empty);
  EXPECT_EQ(t.begins + t.ends, 2);
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(log.text(), "TVxData::parse()\n");

  // Only onTime set: every other record is stepped over by exactly its length.
  vxsamples::Sample s = vxsamples::everyRecordImage();
  kw::TRef<TVxData> d(record(s.image));
  TVxDataEvent e;
  int times = 0;
  e.onTime = [&](const TVerdanixTime*) { ++times; };
  log.clear();
  // With only onTime set, the log lists just the time records, so every other record is passed
  // over without a log line.
  d->parseData(e);
  EXPECT_EQ(times, s.measurements);
  std::string expected = "TVxData::parse()\n";
  for (int i = 0; i < s.measurements; ++i) expected += "ID_TIME " + std::to_string(i) + "\n";
  EXPECT_EQ(log.text(), expected);
}

// The ID and offset 0 to 1 pairs take 10 bytes, so the bad ID sits at offset 10, and the message
// reports 11. The two records before it stay reported, no end callback comes, and the dump holds
// the whole image.
TEST(RecordParser, UnknownIdDumpsTheImageAndThrows) {
  PrivateFolder folder;
  for (int id : {0, 5, 141, 255}) {
    Bytes image = {1, 0x10, 0x00, 0x00, 0x20, 3, 0, 1, 0, 2, static_cast<unsigned char>(id), 9, 9};
    kw::TRef<TVxData> d(record(image));
    vxtest::ParseTrace t;
    TVxDataEvent e;
    vxtest::traceAll(e, t);
    try {
      d->parseData(e);
      FAIL() << id;
    } catch (const kw::Exception& ex) {
      EXPECT_EQ(ex.Message(), "TVxData::parseData() -> unknown ID " + std::to_string(id) + " on 11");
    }
    EXPECT_EQ(t.lines.size(), 2u);  // what came before stays reported
    EXPECT_EQ(t.ends, 0);
    EXPECT_EQ(readFile(folder.folder.file("error-data.bin")), std::string(image.begin(), image.end()));
  }
}

// With VERDANIX_TEMP under a plain file, the dump cannot be written, yet the error thrown is still
// the unknown-ID message.
TEST(RecordParser, UnknownIdThrowsItsOwnErrorWhereNoDumpCanBeWritten) {
  PrivateFolder folder;
  const std::string blocker = folder.folder.file("plain-file");
  { std::ofstream(blocker) << "x"; }
  setenv("VERDANIX_TEMP", (blocker + "/private").c_str(), 1);  // under a file: no folder there
  Bytes image = {1, 0x10, 0x00, 0x00, 0x20, 3, 0, 1, 0, 2, 141, 9, 9};
  kw::TRef<TVxData> d(record(image));
  TVxDataEvent e;
  try {
    d->parseData(e);
    FAIL() << "no error";
  } catch (const kw::Exception& ex) {
    EXPECT_EQ(ex.Message(), "TVxData::parseData() -> unknown ID 141 on 11");
  }
}

// Each tail announces more bytes than remain; {13, 0xFF, 0xFF, 1}, for example, announces 3 +
// 65535. The walk must report the two whole records, end once and log "cut off".
TEST(RecordParser, CutOffLastRecordEndsTheWalkWithoutReadingPastTheImage) {
  const Bytes before = {1, 0x10, 0x00, 0x00, 0x20, 3, 0, 1, 0, 2};
  const Bytes tails[] = {
      {4, 0, 1, 0},                     // fixed record cut short
      {12, 0, 0, 0, 1},                 // long fixed record
      {7, 'A', 'B'},                    // protocol header cut before its length field
      {7, 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 9},  // program shorter than its length field
      {8, 0x01},                        // length field itself cut
      {8, 0x00, 0x05, 1, 2},            // data shorter than its length field
      {13, 0xFF, 0xFF, 1},              // huge length field
      {140, 1, 2, 3},
      {1},
  };
  for (const Bytes& tail : tails) {
    Bytes image = before;
    image.insert(image.end(), tail.begin(), tail.end());
    vxtest::CapturedLog log;
    kw::TRef<TVxData> d(record(image));
    vxtest::ParseTrace t = vxtest::parseTrace(*d);
    EXPECT_EQ(t.lines, (std::vector<std::string>{"time 1000 0020", "fo 1 2"})) << int(tail[0]);
    EXPECT_EQ(t.ends, 1);
    EXPECT_NE(log.text().find("cut off"), std::string::npos);
  }
}

// A plain TPersist and null are refused without marking the record modified. An empty record is
// accepted and marks it modified, though the length stays 5.
TEST(RecordImage, AppendJoinsImagesAndRefusesOtherObjects) {
  kw::TRef<TVxData> a(record({1, 0x10, 0x00, 0x00, 0x20}));
  kw::TRef<TVxData> b(record({3, 0, 1, 0, 2}));
  kw::TRef<TVxData> none(new TVxData());
  kw::TPersist other;
  EXPECT_FALSE(a->append(&other));
  EXPECT_FALSE(a->append(nullptr));
  EXPECT_FALSE(a->modified);
  EXPECT_TRUE(a->append(none.get()));
  EXPECT_TRUE(a->modified);
  EXPECT_EQ(a->length, 5);
  EXPECT_TRUE(a->append(b.get()));
  EXPECT_EQ(vxtest::parseTrace(*a).lines, (std::vector<std::string>{"time 1000 0020", "fo 1 2"}));
  // A record appended to itself doubles.
  EXPECT_TRUE(a->append(a.get()));
  EXPECT_EQ(a->length, 20);
  EXPECT_EQ(vxtest::parseTrace(*a).lines.size(), 4u);
  EXPECT_TRUE(none->append(b.get()));
  EXPECT_EQ(none->length, 5);
}

// save writes the length as 4 little-endian bytes, then the image.
TEST(RecordImage, StoredFormRoundTripAndCheckedLength) {
  vxsamples::Sample s = vxsamples::demoImage();
  kw::TRef<TVxData> d(record(s.image));
  kw::TMStream out;
  d->save(&out);
  ASSERT_EQ(out.size(), 4 + static_cast<int>(s.image.size()));
  const unsigned char* p = out.buffer();
  EXPECT_EQ(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24), static_cast<int>(s.image.size()));
  EXPECT_EQ(Bytes(p + 4, p + out.size()), s.image);

  kw::TRef<TVxData> back(new TVxData());
  out.seek(0, 0);
  back->load(&out);
  EXPECT_EQ(vxtest::parseTrace(*back).lines, s.trace);

  // Lengths the stream cannot back fail before anything is allocated; the image stays.
  struct Bad { Bytes bytes; } bad[] = {
      {{0x10, 0, 0, 0, 1, 2, 3}},          // 16 bytes announced, 3 follow
      {{0xFF, 0xFF, 0xFF, 0x7F}},          // 2 GiB announced
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}},       // negative
      {{0x05, 0}},                         // the length itself cut off
  };
  // Each bad stream must throw and leave the loaded image's length as it was.
  for (const auto& b : bad) {
    kw::TMStream in(static_cast<int>(b.bytes.size()));
    std::copy(b.bytes.begin(), b.bytes.end(), in.buffer());
    EXPECT_THROW(back->load(&in), kw::Exception);
    EXPECT_EQ(back->length, static_cast<int>(s.image.size()));
  }
  // A stored length of 0 loads as an empty record with no image.
  kw::TMStream zero;
  zero << 0;
  zero.seek(0, 0);
  back->load(&zero);
  EXPECT_EQ(back->length, 0);
  EXPECT_EQ(back->image, nullptr);
}
