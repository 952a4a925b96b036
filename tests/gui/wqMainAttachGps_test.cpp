// Attach GPS File on the main window: a GPX track found on a drive is matched to the open
// record, and the box that ends the command says what came of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MainWindowFixture.h"
#include "items/kwTavoItems.h"
#include "vxClock.h"
#include "vxDrives.h"
#include "vxSamples.h"
#include "wqVerdanixForm16.h"

namespace {

namespace fs = std::filesystem;

struct FakeDrives : vx::TDriveSource {
  std::vector<vx::TDrive> list;
  std::vector<vx::TDrive> drives() override { return list; }
};

// A GPX track of one point 20 s after each demo measurement, its times written as the local
// time of a computer `zone` ahead of UTC, with a fraction of a second and the zone's offset.
std::string demoGpx(const char* zone) {
  std::string s = "<gpx version=\"1.1\" creator=\"watch\">\n<trk><trkseg>\n";
  for (const vxsamples::TrackPoint& p : vxsamples::demoTrack(0)) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "<trkpt lat=\"%.6f\" lon=\"%.6f\"><time>%04d-%02d-%02dT%02d:%02d:%02d.250%s</time></trkpt>\n",
                  p.where.latitude, p.where.longitude, p.utc.year, p.utc.month, p.utc.day, p.utc.hour,
                  p.utc.minute, p.utc.second, zone);
    s += line;
  }
  return s + "</trkseg></trk>\n</gpx>\n";
}

class AttachGps : public vxtest::MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    root = dir.file("usb") + "/";
    fs::create_directories(root + "GARMIN/GPX/CURRENT");
    drives.list = {{root, vx::TDriveType::Removable, true}};
    previous = vx::setDriveSource(&drives);
    // The raw demo image: a record without a track (two measurements carry a GPS fix of
    // their own).
    ui.files = {std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.bin"};
    main->meDebugFileClick();
    ASSERT_EQ(main->pageCount(), 1);
    view = dynamic_cast<TVerdanixForm16*>(main->activeView());
    ASSERT_NE(view, nullptr);
    ASSERT_GT(view->datasets().size(), 1u);
    ownFixes = positioned();
    ASSERT_LT(ownFixes, static_cast<int>(view->datasets().size()));
    ui.messages.clear();
  }
  void TearDown() override {
    vx::setDriveSource(previous);
    MainWindowFixture::TearDown();
  }
  std::string writeTrack(const std::string& text) {
    std::string path = root + "GARMIN/GPX/CURRENT/CURRENT.GPX";
    vxtest::writeFile(path, text);
    return path;
  }
  // The one box the command showed.
  vx::TScriptedUi::Message attach() {
    main->meAttachGPSFileClick();
    EXPECT_EQ(ui.messages.size(), 1u);
    return ui.messages.empty() ? vx::TScriptedUi::Message{vx::TMsgKind::Error, "", 0} : ui.messages.back();
  }
  int positioned() const {
    int n = 0;
    for (auto* d : view->datasets()) n += d->findItem<verdanix::TGPSdata>() ? 1 : 0;
    return n;
  }
  std::string counts(int points, int matched) const {
    return "\nGPS points: " + std::to_string(points) + ", measurements matched: " + std::to_string(matched) +
           " of " + std::to_string(view->datasets().size());
  }

  FakeDrives drives;
  vx::TDriveSource* previous = nullptr;
  std::string root;
  TVerdanixForm16* view = nullptr;
  int ownFixes = 0;
};

TEST_F(AttachGps, HalfHourZoneTrackMatchesEveryMeasurement) {
  vx::TFixedClock clock({2024, 1, 1, 5, 0, 0}, {2023, 12, 31, 23, 30, 0});  // UTC+5:30
  vx::TClockOverride use(clock);
  writeTrack(demoGpx("+05:30"));
  auto box = attach();
  const int all = static_cast<int>(view->datasets().size());
  EXPECT_EQ(box.text, "GPS information added\n" + std::to_string(all - ownFixes) + " of " + std::to_string(all) +
                          " measurements got a position.");
  EXPECT_EQ(box.kind, vx::TMsgKind::Information);
  EXPECT_EQ(positioned(), all);
  EXPECT_TRUE(view->isModified());
}

TEST_F(AttachGps, TrackThatMatchesNoMeasurementSaysSo) {
  // The same track read on a computer at UTC-3:30: every point is nine hours away.
  vx::TFixedClock clock({2023, 12, 31, 20, 30, 0}, {2024, 1, 1, 0, 0, 0});
  vx::TClockOverride use(clock);
  writeTrack(demoGpx("+05:30"));
  auto box = attach();
  const int points = static_cast<int>(vxsamples::demoTrack(0).size());
  const int without = static_cast<int>(view->datasets().size()) - ownFixes;
  EXPECT_EQ(box.text, "No measurement matched the GPS file: none got a position.\nNone of the " +
                          std::to_string(without) + " measurements lies within 60 s of one of its " +
                          std::to_string(points) + " GPS points.");
  EXPECT_EQ(box.kind, vx::TMsgKind::Warning);
  EXPECT_EQ(positioned(), ownFixes);
}

TEST_F(AttachGps, FileWithoutTrackPointsOrWithoutUsablePoints) {
  vx::TFixedClock clock({2024, 1, 1, 12, 0, 0}, {2024, 1, 1, 12, 0, 0});
  vx::TClockOverride use(clock);
  // Only a route: the file loads and holds no point.
  writeTrack("<?xml version=\"1.0\"?>\n<gpx><rte><rtept lat=\"1\" lon=\"2\"/></rte></gpx>\n");
  auto empty = attach();
  EXPECT_EQ(empty.text, "GPS file with information is Empty" + counts(0, 0));
  EXPECT_EQ(empty.kind, vx::TMsgKind::Information);

  // Track points without times: no point can be used, and the box names the file.
  ui.messages.clear();
  const std::string path = writeTrack(
      "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1\" lon=\"2\"><ele>3</ele></trkpt>"
      "</trkseg></trk></gpx>");
  auto unusable = attach();
  EXPECT_EQ(unusable.text, "The GPS file " + path + " was found but holds no GPS track that can be read.");
  EXPECT_EQ(unusable.kind, vx::TMsgKind::Error);

  // A file of that name that cannot be read at all (here a folder) says why.
  ui.messages.clear();
  fs::remove(path);
  fs::create_directories(root + "gpslog.dat");
  auto folder = attach();
  EXPECT_EQ(folder.text, "The GPS file " + root + "gpslog.dat cannot be read: Is a directory.");
  EXPECT_EQ(folder.kind, vx::TMsgKind::Error);
  fs::remove(root + "gpslog.dat");

  // No file at all: where it was looked for.
  ui.messages.clear();
  auto none = attach();
  EXPECT_EQ(none.text, "Can not find file with GPS information\n"
                       "Looked for gpslog.dat, *.EVR and Garmin/GPX/Current/Current.gpx on:\n" + root);
  EXPECT_EQ(none.kind, vx::TMsgKind::Error);
  EXPECT_EQ(positioned(), ownFixes);
}

// Only the drives the search looks on are named, and a machine without one says so.
TEST_F(AttachGps, NoFileSaysWhereItLooked) {
  const std::string second = dir.file("card") + "/";
  fs::create_directories(second);
  struct Case {
    const char* what;
    std::vector<vx::TDrive> drives;
    std::string where;
  } cases[] = {
      {"two drives, others skipped",
       {{root, vx::TDriveType::Removable, true},
        {dir.file("net") + "/", vx::TDriveType::Remote, true},
        {dir.file("empty") + "/", vx::TDriveType::Removable, false},
        {second, vx::TDriveType::Fixed, true}},
       "\nLooked for gpslog.dat, *.EVR and Garmin/GPX/Current/Current.gpx on:\n" + root + "\n" + second},
      {"no drive to look on", {{dir.file("cd") + "/", vx::TDriveType::CdRom, true}},
       "\nNo drive with a medium was found to look on."},
      {"none at all", {}, "\nNo drive with a medium was found to look on."},
  };
  for (const Case& c : cases) {
    drives.list = c.drives;
    ui.messages.clear();
    auto box = attach();
    EXPECT_EQ(box.text, "Can not find file with GPS information" + c.where) << c.what;
    EXPECT_EQ(box.kind, vx::TMsgKind::Error) << c.what;
  }
}

// A file's name on the medium is the medium's bytes: the box shows it escaped and bounded.
TEST_F(AttachGps, AFileNameFromTheMediumIsShownEscaped) {
  const std::string name = "log\n\x1b[31m" + std::string(150, 'n') + ".EVR";
  vxtest::writeFile(root + name, "xx");  // no GPS file of any kind
  auto box = attach();
  const std::string head = "The GPS file ", tail = " was found but holds no GPS track that can be read.";
  ASSERT_EQ(box.text.rfind(head, 0), 0u) << box.text;
  ASSERT_GT(box.text.size(), head.size() + tail.size());
  ASSERT_EQ(box.text.substr(box.text.size() - tail.size()), tail) << box.text;
  const std::string shown = box.text.substr(head.size(), box.text.size() - head.size() - tail.size());
  EXPECT_EQ(shown.find_first_of("\n\x1b"), std::string::npos) << shown;
  EXPECT_NE(shown.find("log\\x0A\\x1B[31m"), std::string::npos) << shown;
  EXPECT_NE(shown.find("nnn...nnn"), std::string::npos) << shown;
  EXPECT_LE(shown.size(), 120u) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 7), "nnn.EVR") << shown;
}

}  // namespace
