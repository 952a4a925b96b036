// The shipped demo files are what the sample writers and the program make today.
// Run with VX_REGENERATE_FIXTURES=1 to write them again (tests/fixtures and fuzz seeds).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CapturedLog.h"
#include "ParseTrace.h"
#include "records/kwRecords.h"
#include "vxClock.h"
#include "vxSamples.h"

using namespace verdanix;
using vxsamples::Bytes;

namespace {

const std::string kSource = VX_SOURCE_DIR;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool regenerating() {
  const char* v = std::getenv("VX_REGENERATE_FIXTURES");
  return v && *v && std::string(v) != "0";
}

// Writes the file when regenerating, else checks the shipped one.
void expectFile(const std::string& relative, const Bytes& bytes) {
  std::string path = kSource + "/" + relative;
  if (regenerating()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(vxsamples::writeFile(path, bytes)) << path;
    return;
  }
  EXPECT_TRUE(readFile(path) == bytes) << relative << " is out of date: run the unit tests with VX_REGENERATE_FIXTURES=1";
}

// The demo record as the program saves it: image, the instrument's table, a GPS track of the
// field day read from the logger's file (clock on UTC), one description and notes.
Bytes demoDataFile(const vxsamples::Sample& demo) {
  vx::TFixedClock utc({2024, 5, 17, 12, 0, 0}, {2024, 5, 17, 12, 0, 0});
  vx::TClockOverride use(utc);
  TNTable table;
  Bytes reply = vxsamples::calibrationTableReply();
  kw::TMStream t(static_cast<int>(reply.size()));
  std::copy(reply.begin(), reply.end(), t.buffer());
  table.load(&t);
  kw::TRef<TVerdanixRecord16> record(new TVerdanixRecord16(
      TVxData::copyImage(demo.image.data(), static_cast<int>(demo.image.size())),
      static_cast<int>(demo.image.size()), &table));
  Bytes log = vxsamples::gpsLog(vxsamples::demoTrack(0), vxsamples::LogKind::EverMoreV1);
  kw::TMStream l(static_cast<int>(log.size()));
  std::copy(log.begin(), log.end(), l.buffer());
  EXPECT_TRUE(record->gpsData()->loadFile(&l));
  record->setDescription(0, "Plot 4 dark adapted");
  record->notes = "Field day, north edge of plot 4";
  vxtest::TempFolder folder;
  std::string path = folder.file("demo.dat");
  record->saveTo(path);
  return readFile(path);
}

}  // namespace

TEST(DemoFixtures, ShippedFilesAreCurrent) {
  vxtest::CapturedLog quiet;
  vxsamples::Sample demo = vxsamples::demoImage();
  vxsamples::Sample every = vxsamples::everyRecordImage();
  Bytes dat = demoDataFile(demo);
  expectFile("tests/fixtures/demo.bin", demo.image);
  expectFile("tests/fixtures/demo.dat", dat);
  expectFile("tests/fixtures/demo-ct.bin", vxsamples::calibrationTableReply());
  expectFile("tests/fixtures/demo-gpslog.dat", vxsamples::gpsLog(vxsamples::demoTrack(0), vxsamples::LogKind::EverMoreV1));
  std::string gpx = vxsamples::gpxTrack(vxsamples::demoTrack(0));
  expectFile("tests/fixtures/demo-track.gpx", Bytes(gpx.begin(), gpx.end()));
  expectFile("tests/fixtures/VX000001.bxn", vxsamples::demoFirmware());
  // Seeds for the fuzz targets of the record parser and of data files.
  expectFile("fuzz/corpus/recordParser_fuzz/demo.bin", demo.image);
  expectFile("fuzz/corpus/recordParser_fuzz/every.bin", every.image);
  expectFile("fuzz/corpus/recordFile_fuzz/demo.dat", dat);
}

TEST(DemoFixtures, DemoDataFileLoadsAsTheDemoRecord) {
  static bool registered = [] {
    kw::initFactory();
    registerRecordClasses();
    return true;
  }();
  (void)registered;
  vxtest::CapturedLog quiet;
  kw::TFStream in(kSource + "/tests/fixtures/demo.dat", "r");
  kw::TRef<kw::TBase> object(kw::TStream::loadObject(&in));
  auto* record = object->as<TVerdanixRecord16>();
  vxsamples::Sample demo = vxsamples::demoImage();
  EXPECT_EQ(vxtest::parseTrace(*record).lines, demo.trace);
  EXPECT_EQ(static_cast<int>(record->descriptions.size()), demo.measurements);
  EXPECT_EQ(record->description(0), "Plot 4 dark adapted");
  EXPECT_EQ(record->nTable()->get(3).PlantName, "Maize");
  ASSERT_EQ(record->gpsData()->count(), demo.measurements);
  // Every measurement has a track point less than a minute away.
  for (const vxsamples::When& w : demo.times)
    EXPECT_NE(record->gpsData()->findNear(TVerdanixTime::pack(w.year, w.month, w.day, w.hour, w.minute, w.second), 60), nullptr);
}
