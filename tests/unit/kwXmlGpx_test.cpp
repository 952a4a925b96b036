// Real GPX logs from GPS receivers and small hand-made ones: none may crash the reader, every
// accepted one must yield all of its track points, and the track read from each file must be
// what an independent XML parser finds in it, point by point.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "records/kwGPS.h"
#include "core/kwUtils.h"
#include "core/kwXml.h"
#include "vxClock.h"

namespace {

namespace fs = std::filesystem;

// The folder of real GPX files: VX_SHARED_DIR, else the shared/ folder beside the checkout.
fs::path gpxFolder() {
  std::vector<fs::path> roots;
  if (const char* env = std::getenv("VX_SHARED_DIR")) roots.emplace_back(env);
  roots.push_back(fs::path(VX_SOURCE_DIR) / ".." / "shared");
  roots.push_back(fs::path(VX_SOURCE_DIR) / ".." / ".." / "shared");
  for (const auto& r : roots) {
    std::error_code ec;
    if (fs::is_directory(r / "realdata" / "gpx", ec)) return r / "realdata" / "gpx";
  }
  return {};
}

int countInFile(const fs::path& file, const std::string& needle) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (size_t p = bytes.find(needle); p != std::string::npos; p = bytes.find(needle, p + 1)) ++n;
  return n;
}

// Counts the elements of a name anywhere below node, without recursion.
int countElements(kw::TXmlNode* node, const std::string& name) {
  int n = 0;
  std::vector<kw::TXmlNode*> todo{node};
  while (!todo.empty()) {
    kw::TXmlNode* x = todo.back();
    todo.pop_back();
    for (int i = 0; i < x->count(); ++i) {
      kw::TXmlNode* c = (*x)[i];
      if (c->name == name) ++n;
      todo.push_back(c);
    }
  }
  return n;
}

TEST(XmlRealGpx, EveryFileLoadsOrFailsCleanly) {
  const fs::path folder = gpxFolder();
  if (folder.empty()) GTEST_SKIP() << "no shared/realdata/gpx beside the checkout (set VX_SHARED_DIR)";

  // What each known file gives: "" when it loads, else the reader's message.
  const std::vector<std::pair<std::string, std::string>> known = {
      {"Mojstrovka.gpx", ""},
      {"cerknicko-jezero.gpx", ""},
      {"cerknicko-without-times.gpx", ""},
      {"gpx-with-node-with-comments.gpx", ""},
      {"route.gpx", ""},
      {"track-with-empty-segment.gpx", ""},
      {"track-with-less-sec-time.gpx", ""},
      {"unicode_with_bom.gpx", ""},
  };
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".gpx") continue;
    ++seen;
    const std::string file = entry.path().filename().string();
    kw::TXmlTree tree;
    std::string error;
    try {
      tree.loadFromFile(entry.path().string());
    } catch (const kw::Exception& e) {
      error = e.what();
    }
    for (const auto& k : known)
      if (k.first == file) {
        EXPECT_EQ(error, k.second) << file;
      }
    if (!error.empty()) continue;
    EXPECT_GE(tree.indexOf("gpx"), 0) << file;
    EXPECT_EQ(countElements(&tree, "trkpt"), countInFile(entry.path(), "<trkpt")) << file;
  }
  EXPECT_GE(seen, static_cast<int>(known.size()));
}

// ---------------------------------------------------------------- independent reading

struct TExpectedPoint {
  std::int64_t local;  // seconds since 1970 of the local time
  double lat, lon;
};

struct TExpectedTrack {
  bool readable = true;
  std::vector<TExpectedPoint> points;  // in the track's order
};

// A GPX time as seconds since 1970 UTC; nothing for a text the reader must refuse.
std::optional<std::int64_t> utcSeconds(const std::string& text) {
  static const std::regex form(
      R"(^\s*(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(\.\d+)?(Z|([+-])(\d+):(\d+))\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  const std::tm asWritten = t;
  std::int64_t seconds = timegm(&t);
  // timegm moves fields that are out of range: such a date is refused.
  if (t.tm_year != asWritten.tm_year || t.tm_mon != asWritten.tm_mon || t.tm_mday != asWritten.tm_mday ||
      t.tm_hour != asWritten.tm_hour || t.tm_min != asWritten.tm_min || t.tm_sec != asWritten.tm_sec)
    return std::nullopt;
  if (m[8] != "Z") {
    int h = std::stoi(m[10]), mi = std::stoi(m[11]);
    if (h > 23 || mi > 59) return std::nullopt;
    seconds -= (m[9] == "-" ? -1 : 1) * (h * 3600 + mi * 60);
  }
  return seconds;
}

// What the track of a file must hold, read with pugixml, for a computer `offset` seconds
// east of UTC.
TExpectedTrack expectedTrack(const fs::path& file, std::int64_t offset) {
  TExpectedTrack r;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Outside the reader's subset: document types are refused.
  if (bytes.find("<!DOCTYPE") != std::string::npos) {
    r.readable = false;
    return r;
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(bytes.data(), bytes.size())) {
    r.readable = false;
    return r;
  }
  int seen = 0;
  std::vector<TExpectedPoint> inFileOrder;
  for (pugi::xml_node trk : doc.child("gpx").children("trk"))
    for (pugi::xml_node seg : trk.children("trkseg"))
      for (pugi::xml_node pt : seg.children("trkpt")) {
        ++seen;
        pugi::xml_node time = pt.child("time");
        std::string text = time.child_value();
        if (!time || text.find_first_not_of(" \t\r\n") == std::string::npos) continue;  // untimed
        std::optional<std::int64_t> utc = utcSeconds(text);
        if (!utc) {
          r.readable = false;
          return r;
        }
        std::int64_t local = *utc + offset;
        std::time_t lt = static_cast<std::time_t>(local);
        std::tm f{};
        gmtime_r(&lt, &f);
        if (f.tm_year + 1900 < 2000 || f.tm_year + 1900 > 2063) continue;  // no device time
        inFileOrder.push_back({local, pt.attribute("lat").as_double(), pt.attribute("lon").as_double()});
      }
  if (seen > 0 && inFileOrder.empty()) r.readable = false;
  // The track keeps time order; of equal times the point read later comes first.
  r.points.assign(inFileOrder.rbegin(), inFileOrder.rend());
  std::stable_sort(r.points.begin(), r.points.end(),
                   [](const TExpectedPoint& a, const TExpectedPoint& b) { return a.local < b.local; });
  return r;
}

double decimalDegrees(const verdanix::TGPSCoordinate& c) {
  double v = c.degrees + c.minutes / 60.0;
  return c.hemisphere == 'S' || c.hemisphere == 'W' ? -v : v;
}

std::vector<fs::path> gpxFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".gpx") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Every hand-made and real GPX file, read on a computer five and a half hours east of UTC.
TEST(GpxTracks, MatchAnIndependentReadingPointByPoint) {
  vx::TFixedClock clock({2024, 1, 1, 5, 0, 0}, {2023, 12, 31, 23, 30, 0});
  vx::TClockOverride use(clock);
  std::vector<fs::path> files = gpxFiles(fs::path(VX_SOURCE_DIR) / "tests" / "fixtures" / "gpx");
  ASSERT_GE(files.size(), 7u);
  const std::vector<fs::path> real = gpxFiles(gpxFolder());
  files.insert(files.end(), real.begin(), real.end());

  std::vector<std::string> read;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const TExpectedTrack expected = expectedTrack(file, 330 * 60);
    vxtest::CapturedLog quiet;
    verdanix::TGPSData track;
    kw::TFStream stream(file.string(), "rb");
    const bool ok = track.loadFile(&stream);
    EXPECT_EQ(ok, expected.readable) << name;
    if (!ok || !expected.readable) continue;
    read.push_back(name);
    ASSERT_EQ(track.count(), static_cast<int>(expected.points.size())) << name;
    for (int i = 0; i < track.count(); ++i) {
      const auto& p = track[i];
      const TExpectedPoint& e = expected.points[size_t(i)];
      vx::TDateTimeFields f = vx::fromSeconds(e.local);
      EXPECT_EQ((std::vector<int>{p.time.year(), p.time.month(), p.time.day(), p.time.hour(), p.time.minute(),
                                  p.time.second()}),
                (std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}))
          << name << " point " << i;
      EXPECT_NEAR(decimalDegrees(p.latitude), e.lat, 2e-5) << name << " point " << i;
      EXPECT_NEAR(decimalDegrees(p.longitude), e.lon, 2e-5) << name << " point " << i;
    }
  }
  // The forms of everyday devices are read (the real ones where the shared folder is there).
  for (const char* n : {"fraction-and-offset.gpx", "untimed-first.gpx", "no-declaration.gpx",
                        "bom-comment-no-declaration.gpx", "comment-in-point.gpx", "outside-years.gpx",
                        "cdata-in-point.gpx", "cdata-track-name.gpx"})
    EXPECT_NE(std::find(read.begin(), read.end(), n), read.end()) << n;
  if (!real.empty()) {
    for (const char* n : {"cerknicko-jezero.gpx", "cerknicko-without-times.gpx", "track-with-empty-segment.gpx",
                          "track-with-less-sec-time.gpx", "gpx-with-node-with-comments.gpx"})
      EXPECT_NE(std::find(read.begin(), read.end(), n), read.end()) << n;
  }
}

}  // namespace
