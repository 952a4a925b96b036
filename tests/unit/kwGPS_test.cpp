#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kwGPS.h"
#include "kwStream.h"
#include "vxClock.h"
#include "vxSamples.h"

namespace {

using verdanix::TGPSCoordinate;
using verdanix::TGPSData;
using vxsamples::LogKind;
using vxsamples::TrackPoint;

TrackPoint tp(int year, int month, int day, int hour, int minute, int second, double lat, double lon) {
  TrackPoint p;
  p.utc = {year, month, day, hour, minute, second};
  p.where = {lat, lon};
  return p;
}

TVerdanixTime at(int hour, int minute, int second, int day = 15, int month = 6, int year = 2020) {
  return TVerdanixTime::pack(year, month, day, hour, minute, second);
}

TGPSData::DATA point(const TVerdanixTime& t, int tag) {
  TGPSData::DATA p;
  p.time = t;
  p.latitude = {tag, 0.5, 'N'};
  p.longitude = {tag, 0.25, 'E'};
  return p;
}

std::vector<int> tags(const TGPSData& g) {
  std::vector<int> r;
  for (const auto& p : g.points()) r.push_back(p.latitude.degrees);
  return r;
}

double decimal(const TGPSCoordinate& c) {
  double v = c.degrees + c.minutes / 60.0;
  return c.hemisphere == 'S' || c.hemisphere == 'W' ? -v : v;
}

bool loadBytes(TGPSData& g, const void* data, size_t n) {
  kw::TMStream s(0);
  s.write(data, static_cast<int>(n));
  s.seek(0, 0);
  return g.loadFile(&s);
}
bool loadBytes(TGPSData& g, const std::vector<unsigned char>& b) { return loadBytes(g, b.data(), b.size()); }
bool loadText(TGPSData& g, const std::string& t) { return loadBytes(g, t.data(), t.size()); }

std::vector<unsigned char> saved(TGPSData& g) {
  kw::TMStream s(0);
  g.save(&s);
  return {s.buffer(), s.buffer() + s.size()};
}

// Every file is read with the local clock two hours ahead of UTC.
class GPSFiles : public ::testing::Test {
protected:
  vx::TFixedClock clock{{2024, 6, 1, 14, 0, 0}, {2024, 6, 1, 12, 0, 0}};
  vx::TClockOverride use{clock};
};

TEST(GPSTrack, InsertsInTimeOrderWithEqualTimesFirst) {
  TGPSData g;
  g.add(point(at(10, 0, 0), 1));
  g.add(point(at(9, 0, 0), 2));
  g.add(point(at(9, 30, 0), 3));
  EXPECT_EQ(tags(g), (std::vector<int>{2, 3, 1}));
  g.add(point(at(9, 30, 0), 4));  // equal time goes before the present point
  EXPECT_EQ(tags(g), (std::vector<int>{2, 4, 3, 1}));
  g.add(point(at(8, 0, 0), 5));
  g.add(point(at(11, 0, 0), 6));
  g.add(point(at(9, 45, 0), 7));
  EXPECT_EQ(tags(g), (std::vector<int>{5, 2, 4, 3, 7, 1, 6}));

  // A larger shuffled set comes out sorted.
  TGPSData big;
  for (int i = 0; i < 200; ++i) {
    int s = (i * 7919) % 200;
    big.add(point(at(s / 60, s % 60, 0), i));
  }
  for (int i = 1; i < big.count(); ++i) EXPECT_LE(big[i - 1].time, big[i].time);
}

TEST(GPSTrack, MergeGivesTheOrderOfAddingOneByOne) {
  // Times in minutes past 9:00, with runs of equal times; tags tell the points apart.
  const std::vector<std::vector<int>> existing = {{}, {0, 10, 10, 20}, {5}, {30, 30, 30}};
  const std::vector<std::vector<int>> incoming = {
      {10, 10, 10}, {20, 0, 10, 5, 30, 10}, {40, 39, 38, 37}, {}, {10}};
  for (const auto& base : existing) {
    for (const auto& more : incoming) {
      TGPSData merged, replay, other;
      int tag = 1;
      for (int m : base) {
        merged.add(point(at(9, m, 0), tag));
        replay.add(point(at(9, m, 0), tag++));
      }
      for (int m : more) other.add(point(at(9, m, 0), tag++));
      merged.merge(other);
      for (const auto& p : other.points()) replay.add(p);
      EXPECT_EQ(tags(merged), tags(replay));
      for (int i = 1; i < merged.count(); ++i) EXPECT_LE(merged[i - 1].time, merged[i].time);
    }
  }
  // Equal times: the newest point comes first.
  TGPSData same;
  for (int tag = 1; tag <= 3; ++tag) same.add(point(at(9, 30, 0), tag));
  EXPECT_EQ(tags(same), (std::vector<int>{3, 2, 1}));
  TGPSData more;
  more.add(point(at(9, 30, 0), 4));
  same.merge(more);
  EXPECT_EQ(tags(same), (std::vector<int>{4, 3, 2, 1}));
}

TEST(GPSTrack, FindNearUsesTheNearestPointWithinTheLimit) {
  TGPSData g;
  EXPECT_EQ(g.findNear(at(12, 0, 0), 60), nullptr);
  EXPECT_EQ(g.nearestIndex(at(12, 0, 0)), -1);
  g.add(point(at(12, 0, 0), 1));
  g.add(point(at(12, 2, 0), 2));
  struct Case {
    TVerdanixTime t;
    int expected;  // tag, 0 for none
  } cases[] = {
      {at(12, 0, 59), 1},  {at(12, 1, 0), 0},  // tie: the earlier point, 60 s away
      {at(12, 1, 10), 2},  {at(11, 59, 1), 1}, {at(11, 59, 0), 0},
      {at(12, 2, 59), 2},  {at(12, 3, 0), 0},  {at(12, 2, 0), 2},
      {at(12, 0, 30, 16), 0},  // a day later
  };
  for (const auto& c : cases) {
    const TGPSData::DATA* p = g.findNear(c.t, 60);
    EXPECT_EQ(p ? p->latitude.degrees : 0, c.expected) << formatDeviceTime(c.t);
  }

  TGPSData many;
  for (int i = 0; i < 100; ++i) many.add(point(at(10, i / 2 * 2 % 60, 0, 1 + i / 60), i));
  for (int i = 0; i < many.count(); ++i) {
    const auto* p = many.findNear(many[i].time, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(sameWords(p->time, many[i].time));
  }
}

TEST(GPSTrack, InvalidTimesThrowAndNeverEnterTheTrack) {
  TGPSData g;
  TVerdanixTime bad = TVerdanixTime::pack(2020, 0, 1, 0, 0, 0);  // month 0
  EXPECT_THROW(g.add(point(bad, 1)), verdanix::DateConversionError);
  EXPECT_TRUE(g.isEmpty());
  g.add(point(at(12, 0, 0), 2));
  EXPECT_THROW(g.add(point(bad, 3)), verdanix::DateConversionError);
  EXPECT_THROW(g.findNear(bad, 60), verdanix::DateConversionError);
  EXPECT_EQ(tags(g), std::vector<int>{2});
}

TEST(GPSTrack, MergeAndAssign) {
  TGPSData a, b;
  a.add(point(at(9, 0, 0), 1));
  a.add(point(at(11, 0, 0), 2));
  b.add(point(at(10, 0, 0), 3));
  b.merge(a);
  EXPECT_EQ(tags(b), (std::vector<int>{1, 3, 2}));

  a.merge(a);  // into itself: every point once more
  EXPECT_EQ(tags(a), (std::vector<int>{1, 1, 2, 2}));

  b.assign(&b);
  EXPECT_EQ(b.count(), 3);
  b.assign(&a);
  EXPECT_EQ(tags(b), (std::vector<int>{1, 1, 2, 2}));
  b.assign(nullptr);
  EXPECT_TRUE(b.isEmpty());

  b.add(point(at(9, 0, 0), 9));
  kw::TMStream other(0);
  try {
    b.assign(&other);
    FAIL() << "assign from another class accepted";
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TGPSData::assign -> expected TGPSData got ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(b.isEmpty());
}

TEST(GPSStoredForm, BytesOfOnePointAndRoundTrip) {
  TGPSData empty;
  EXPECT_EQ(saved(empty), (std::vector<unsigned char>{0, 0, 0, 0}));

  TGPSData g;
  TGPSData::DATA p;
  p.time.word0 = 0x708B;
  p.time.word1 = 0x3A4D;  // 13:02:11 18.7.2014
  p.latitude = {49, 1.0, 'N'};
  p.longitude = {16, -2.0, 'W'};
  g.add(p);
  const std::vector<unsigned char> expected = {
      1,    0,    0,    0,                                // count
      0x8B, 0x70, 0x4D, 0x3A,                             // word0, word1
      49,   0,    0,    0,    0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 'N',  // latitude
      16,   0,    0,    0,    0, 0, 0, 0, 0, 0, 0x00, 0xC0, 'W',  // longitude
  };
  EXPECT_EQ(saved(g), expected);
  EXPECT_EQ(expected.size(), 4u + TGPSData::kStoredPointSize);

  g.add(point(at(9, 0, 0), 7));
  g.add(point(at(23, 59, 59), 8));
  auto bytes = saved(g);
  TGPSData back;
  back.add(point(at(1, 0, 0), 99));  // replaced by the stored points
  kw::TMStream s(0);
  s.write(bytes.data(), static_cast<int>(bytes.size()));
  s.seek(0, 0);
  back.load(&s);
  EXPECT_EQ(saved(back), bytes);
  EXPECT_EQ(back.count(), 3);
  EXPECT_EQ(back[0].time.word0, 0x708B);  // 2014 comes before the 2020 points
  EXPECT_EQ(back[0].longitude.hemisphere, 'W');
  EXPECT_EQ(back[0].longitude.minutes, -2.0);
  EXPECT_EQ(back[2].latitude.degrees, 8);
}

TEST(GPSStoredForm, CorruptInputFailsAndKeepsTheTrack) {
  TGPSData g;
  g.add(point(at(9, 0, 0), 1));
  g.add(point(at(10, 0, 0), 2));
  const auto good = saved(g);

  auto withCount = [&](int n) {
    auto b = good;
    std::memcpy(b.data(), &n, 4);
    return b;
  };
  auto swapped = good;  // the two points out of time order
  std::swap_ranges(swapped.begin() + 4, swapped.begin() + 34, swapped.begin() + 34);
  auto badTime = good;
  badTime[4 + 30 + 1] = 0x00;  // second point's month bits 0
  std::vector<std::vector<unsigned char>> bad = {
      {},
      {1, 0},
      withCount(-1),
      withCount(3),
      withCount(0x7FFFFFFF),
      {good.begin(), good.end() - 1},
      {good.begin(), good.begin() + 4 + 30 + 3},
      swapped,
      badTime,
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    TGPSData t;
    t.add(point(at(5, 0, 0), 42));
    kw::TMStream s(0);
    s.write(bad[i].data(), static_cast<int>(bad[i].size()));
    s.seek(0, 0);
    EXPECT_THROW(t.load(&s), kw::Exception) << "case " << i;
    EXPECT_EQ(tags(t), std::vector<int>{42}) << "case " << i;
  }
}

TEST_F(GPSFiles, FileTypeFromTheFirstBytes) {
  auto header = [](const char* id, size_t n = 16) {
    std::vector<unsigned char> b(n, 0);
    std::memcpy(b.data(), id, std::min(n, std::strlen(id)));
    return b;
  };
  auto word = [](int yearBits) {
    std::uint32_t w = std::uint32_t(yearBits) << 24 | 0x00180000u;
    std::vector<unsigned char> b(4);
    std::memcpy(b.data(), &w, 4);
    return b;
  };
  const std::string bomXml = "\xEF\xBB\xBF<?xml version=\"1.0\"?><gpx/>";
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    TGPSData::FileType type;
    int position;
  } cases[] = {
      {"EverMore", header("EverMore"), TGPSData::ftLogger, 16},
      {"EverMoreV1.01", header("EverMoreV1.01"), TGPSData::ftLoggerV101, 16},
      {"ninth character", header("EverMoreX"), TGPSData::ftUnknown, 0},
      {"16 characters", header("EverMoreV1.01abc"), TGPSData::ftUnknown, 0},
      {"short header", header("EverMore", 12), TGPSData::ftUnknown, 0},
      {"xml", header("<?xml version"), TGPSData::ftGPX, 0},
      {"xml with bom", {bomXml.begin(), bomXml.end()}, TGPSData::ftGPX, 0},
      {"four bytes of xml", header("<?xm", 4), TGPSData::ftUnknown, 0},
      {"year 2008", word(8), TGPSData::ftUnknown, 0},
      {"year 2009", word(9), TGPSData::ftLogger, 0},
      {"year 2099", word(99), TGPSData::ftLogger, 0},
      {"year 2100", word(100), TGPSData::ftUnknown, 0},
      {"bit 31 ignored", word(0x80 | 20), TGPSData::ftLogger, 0},
      {"three bytes", {0x00, 0x00, 0x18}, TGPSData::ftUnknown, 0},
      {"empty", {}, TGPSData::ftUnknown, 0},
  };
  for (const auto& c : cases) {
    kw::TMStream s(0);
    s.write(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(TGPSData::detectFileType(&s), c.type) << c.name;
    EXPECT_EQ(s.position(), c.position) << c.name;
    TGPSData g;
    if (c.type == TGPSData::ftUnknown) {
      EXPECT_FALSE(g.loadFile(&s)) << c.name;
    }
  }
}

TEST_F(GPSFiles, LoggerLogsOfEveryKind) {
  const std::vector<TrackPoint> pts = {
      tp(2014, 7, 18, 10, 2, 8, 49.2034567, 16.5801234),
      tp(2014, 7, 18, 10, 2, 12, -33.875, -70.5),
      tp(2014, 7, 18, 23, 30, 44, 0.5, 179.99),
  };
  for (LogKind kind : {LogKind::Headerless, LogKind::EverMore, LogKind::EverMoreV1}) {
    TGPSData g;
    ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pts, kind))) << int(kind);
    ASSERT_EQ(g.count(), 3) << int(kind);
    // UTC 10:02:08 is 12:02:08 local; 23:30:44 moves to the next day.
    EXPECT_EQ(formatDeviceTime(g[0].time), "12:02:08  18.7.2014");
    EXPECT_EQ(formatDeviceTime(g[2].time), "1:30:44  19.7.2014");
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(decimal(g[i].latitude), pts[size_t(i)].where.latitude, 1e-5) << i;
      EXPECT_NEAR(decimal(g[i].longitude), pts[size_t(i)].where.longitude, 1e-5) << i;
    }
    EXPECT_EQ(g[1].latitude.hemisphere, 'S');
    EXPECT_EQ(g[1].longitude.hemisphere, 'W');
    EXPECT_EQ(g[2].latitude.hemisphere, 'N');
    EXPECT_EQ(g[2].longitude.hemisphere, 'E');
  }
  // Seconds of the older logs come in steps of four.
  const std::vector<TrackPoint> odd = {tp(2014, 7, 18, 10, 2, 11, 1, 1)};
  TGPSData v1, v2;
  ASSERT_TRUE(loadBytes(v1, vxsamples::gpsLog(odd, LogKind::EverMore)));
  EXPECT_EQ(v1[0].time.second(), 8);
  ASSERT_TRUE(loadBytes(v2, vxsamples::gpsLog(odd, LogKind::EverMoreV1)));
  EXPECT_EQ(v2[0].time.second(), 11);
}

TEST_F(GPSFiles, LoggerEndMarkerTailsAndBadRecords) {
  const std::vector<TrackPoint> two = {tp(2015, 1, 2, 3, 4, 8, 10, 20), tp(2015, 1, 2, 3, 5, 0, 11, 21)};
  const std::vector<TrackPoint> later = {tp(2015, 1, 2, 4, 0, 0, 1, 1)};
  auto file = vxsamples::gpsLog(two, LogKind::EverMore, true);
  auto after = vxsamples::gpsLog(later, LogKind::Headerless, false);
  file.insert(file.end(), after.begin(), after.end());
  TGPSData g;
  EXPECT_TRUE(loadBytes(g, file));
  EXPECT_EQ(g.count(), 2);  // the record after the end marker is not read

  // A cut last record (1 to 15 bytes) is ignored.
  auto open = vxsamples::gpsLog(two, LogKind::EverMoreV1, false);
  for (size_t tail = 1; tail < 16; ++tail) {
    auto cut = open;
    cut.insert(cut.end(), tail, 0x11);
    TGPSData t;
    EXPECT_TRUE(loadBytes(t, cut)) << tail;
    EXPECT_EQ(t.count(), 2) << tail;
  }
  TGPSData only;
  EXPECT_TRUE(loadBytes(only, vxsamples::gpsLog({}, LogKind::EverMore, false)));
  EXPECT_TRUE(only.isEmpty());

  // Second bits 15 give second 60: reading fails, the points before stay.
  auto bad = vxsamples::gpsLog(two, LogKind::EverMore, false);
  auto sixty = vxsamples::gpsLog(later, LogKind::Headerless, false);
  sixty[0] |= 0x0F;
  bad.insert(bad.end(), sixty.begin(), sixty.end());
  bad.insert(bad.end(), after.begin(), after.end());
  TGPSData b;
  EXPECT_FALSE(loadBytes(b, bad));
  EXPECT_EQ(b.count(), 2);

  // A year the device time cannot hold is skipped, not wrapped to another year.
  auto late = vxsamples::gpsLog(
      {tp(2070, 5, 1, 8, 0, 0, 1, 1), tp(2015, 5, 1, 8, 0, 0, 2, 2), tp(2063, 5, 1, 8, 0, 0, 3, 3)},
      LogKind::Headerless);
  TGPSData l;
  EXPECT_TRUE(loadBytes(l, late));
  ASSERT_EQ(l.count(), 2);
  EXPECT_EQ(l[0].time.year(), 2015);
  EXPECT_EQ(l[1].time.year(), 2063);
}

TEST_F(GPSFiles, LoggerLogInReverseTimeOrder) {
  std::vector<TrackPoint> pts;
  for (int i = 20000; i > 0; --i) {
    vx::TDateTimeFields f = vx::fromSeconds(vx::toSeconds({2017, 4, 1, 0, 0, 0}) + i);
    pts.push_back(tp(f.year, f.month, f.day, f.hour, f.minute, f.second, 10 + i * 1e-5, 20));
  }
  TGPSData g;
  ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pts, LogKind::EverMoreV1)));
  ASSERT_EQ(g.count(), 20000);
  for (int i = 1; i < g.count(); ++i) ASSERT_LT(g[i - 1].time, g[i].time) << i;
  EXPECT_NEAR(decimal(g[0].latitude), pts.back().where.latitude, 1e-6);
}

TEST(GPSTimeShift, OffsetComesFromOneInstantAcrossTheDateLine) {
  const std::vector<TrackPoint> pt = {tp(2016, 3, 10, 22, 30, 0, 1, 1)};
  struct Case {
    vx::TDateTimeFields local, utc;
    int offset;
    const char* expected;
  } cases[] = {
      // The local date is a day ahead of UTC: the hour fields alone would give -22.
      {{2021, 1, 1, 1, 30, 0}, {2020, 12, 31, 23, 30, 0}, 2, "0:30:00  11.3.2016"},
      // The local date is a day behind.
      {{2020, 12, 31, 19, 0, 0}, {2021, 1, 1, 0, 0, 0}, -5, "17:30:00  10.3.2016"},
      {{2021, 7, 1, 12, 0, 0}, {2021, 7, 1, 12, 0, 0}, 0, "22:30:00  10.3.2016"},
      // Half an hour is dropped: whole hours only.
      {{2021, 7, 1, 17, 30, 0}, {2021, 7, 1, 12, 0, 0}, 5, "3:30:00  11.3.2016"},
  };
  for (const auto& c : cases) {
    vx::TFixedClock clock(c.local, c.utc);
    vx::TClockOverride use(clock);
    EXPECT_EQ(verdanix::localOffsetHours(), c.offset);
    for (LogKind kind : {LogKind::EverMoreV1, LogKind::Headerless}) {
      TGPSData g;
      ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pt, kind)));
      ASSERT_EQ(g.count(), 1);
      EXPECT_EQ(formatDeviceTime(g[0].time), c.expected);
    }
    TGPSData x;
    ASSERT_TRUE(loadText(x, vxsamples::gpxTrack(pt)));
    ASSERT_EQ(x.count(), 1);
    EXPECT_EQ(formatDeviceTime(x[0].time), c.expected);
  }
}

TEST(GPXTime, ParsesTheUtcFormOnly) {
  int y, mo, d, h, mi, s;
  verdanix::parseUtcText("2011-05-03T07:42:17Z", y, mo, d, h, mi, s);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{2011, 5, 3, 7, 42, 17}));
  verdanix::parseUtcText(" 02011-5-3T7:042:7Z\n", y, mo, d, h, mi, s);
  EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s}), (std::vector<int>{2011, 5, 3, 7, 42, 7}));
  verdanix::parseUtcText("99999999999999999999-1-1T0:0:0Z", y, mo, d, h, mi, s);
  EXPECT_EQ(y, INT_MAX);
  for (const char* bad : {"2011-05-03T07:42:17.5Z", "2011-05-03T07:42:17+01:00", "2011-05-03 07:42:17Z",
                          "2011/05/03T07:42:17Z", "2011-05-03T07:42:17", "2011-05-03T07:42:17Zx", "",
                          "-05-03T07:42:17Z", "2011-05-03T07::17Z", "x2011-05-03T07:42:17Z"}) {
    try {
      verdanix::parseUtcText(bad, y, mo, d, h, mi, s);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const kw::Exception& e) {
      EXPECT_STREQ(e.what(), "string UTC -> TVerdanixTime") << bad;
    }
  }
}

std::string gpx(const std::string& points) {
  return "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\"><wpt lat=\"1\" lon=\"1\"><time>2011-01-01T00:00:00Z</time></wpt>"
         "<trk><name>t</name><trkseg>" + points + "</trkseg></trk></gpx>\n";
}
std::string trkpt(const char* lat, const char* lon, const char* time) {
  return std::string("<trkpt lat=\"") + lat + "\" lon=\"" + lon + "\"><ele>1</ele><time>" + time + "</time></trkpt>";
}

TEST_F(GPSFiles, GpxPointsAndTheirCoordinates) {
  TGPSData g;
  ASSERT_TRUE(loadText(g, gpx(trkpt("49.5", "-16.25", "2011-05-03T07:42:17Z") +
                              trkpt("0", "0", "2011-05-03T07:42:20Z") +
                              trkpt("-0.75", "120.1", "2011-05-03T07:40:00Z"))));
  ASSERT_EQ(g.count(), 3);
  const auto& a = g[1];  // sorted: 07:40:00 first
  EXPECT_EQ(formatDeviceTime(a.time), "9:42:17  3.5.2011");
  EXPECT_EQ(a.latitude.degrees, 49);
  EXPECT_DOUBLE_EQ(a.latitude.minutes, 30.0);
  EXPECT_EQ(a.latitude.hemisphere, 'N');
  EXPECT_EQ(a.longitude.degrees, 16);
  EXPECT_DOUBLE_EQ(a.longitude.minutes, 15.0);
  EXPECT_EQ(a.longitude.hemisphere, 'W');
  EXPECT_EQ(g[2].latitude.hemisphere, 'S');  // 0 counts as south and west
  EXPECT_EQ(g[2].longitude.hemisphere, 'W');
  EXPECT_EQ(g[0].latitude.hemisphere, 'S');
  EXPECT_DOUBLE_EQ(g[0].latitude.minutes, 45.0);
  EXPECT_NEAR(decimal(g[0].longitude), 120.1, 1e-5);

  // Routes, waypoints and empty segments hold no track points.
  TGPSData none;
  EXPECT_TRUE(loadText(none, "<?xml version=\"1.0\"?><gpx><rte><rtept lat=\"1\" lon=\"2\"/></rte>"
                             "<trk><trkseg></trkseg></trk></gpx>"));
  EXPECT_TRUE(none.isEmpty());

  // Writer and reader agree on a generated track.
  std::vector<TrackPoint> pts;
  for (int i = 0; i < 50; ++i) pts.push_back(tp(2019, 9, 30, 21, i, 59 - i, 48.1 + i * 1e-4, -1.5 - i * 1e-4));
  TGPSData w;
  ASSERT_TRUE(loadText(w, vxsamples::gpxTrack(pts)));
  ASSERT_EQ(w.count(), 50);
  EXPECT_EQ(formatDeviceTime(w[49].time), "23:49:10  30.9.2019");
  EXPECT_NEAR(decimal(w[49].latitude), pts[49].where.latitude, 1e-5);
  EXPECT_NEAR(decimal(w[49].longitude), pts[49].where.longitude, 1e-5);
}

TEST_F(GPSFiles, GpxBadPointsEndTheReadKeepingThePointsBefore) {
  const std::string first = trkpt("10", "20", "2012-01-01T10:00:00Z");
  const std::string cases[] = {
      trkpt("10", "20", "2012-01-01T10:00:01.5Z"),
      trkpt("10", "20", "2012-02-30T10:00:00Z"),
      trkpt("10", "20", "2012-01-01T10:00:00+01:00"),
      trkpt("10", "20", "99999999999999999999999-01-01T10:00:00Z"),
      trkpt("10", "20", "2012-01-01T99999999999999999999:00:00Z"),
      trkpt("nan", "20", "2012-01-01T10:00:01Z"),
      trkpt("10", "inf", "2012-01-01T10:00:01Z"),
      trkpt("90.5", "20", "2012-01-01T10:00:01Z"),
      trkpt("10", "-180.01", "2012-01-01T10:00:01Z"),
      trkpt("1e40", "20", "2012-01-01T10:00:01Z"),
      "<trkpt lat=\"10\" lon=\"20\"><ele>1</ele></trkpt>",
      "<trkpt lon=\"20\"><time>2012-01-01T10:00:01Z</time></trkpt>",
      "<trkpt lat=\"10\"><time>2012-01-01T10:00:01Z</time></trkpt>",
  };
  for (const auto& bad : cases) {
    TGPSData g;
    EXPECT_FALSE(loadText(g, gpx(first + bad + trkpt("11", "21", "2012-01-01T10:00:02Z")))) << bad;
    EXPECT_EQ(g.count(), 1) << bad;
  }
  // Points whose year the device time cannot hold are skipped.
  TGPSData y;
  EXPECT_TRUE(loadText(y, gpx(trkpt("1", "2", "1999-12-31T12:00:00Z") + first +
                              trkpt("1", "2", "2064-01-01T12:00:00Z"))));
  EXPECT_EQ(y.count(), 1);

  for (const char* doc : {"<?xml version=\"1.0\"?><trk/>", "<?xml version=\"1.0\"?><gpx><trk>",
                          "<?xml version=\"1.0\"?><gpx><trk></gpx>", "<?xml"}) {
    TGPSData g;
    EXPECT_FALSE(loadText(g, doc)) << doc;
    EXPECT_TRUE(g.isEmpty()) << doc;
  }
}

// The GPX files in the shared real-data folder: none may crash, and the points of those read
// must be the files' trkpt elements.
TEST_F(GPSFiles, RealGpxFiles) {
  const char* override = std::getenv("VERDANIX_REALDATA");
  const std::string folder =
      override ? std::string(override) + "/gpx" : std::string(VX_SOURCE_DIR "/../shared/realdata/gpx");
  DIR* dir = opendir(folder.c_str());
  if (!dir) GTEST_SKIP() << "no real GPX files at " << folder;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".gpx") == 0) names.push_back(n);
  }
  closedir(dir);
  if (names.empty()) GTEST_SKIP() << "no real GPX files at " << folder;

  const std::regex trkptTag("<trkpt\\b([^>]*)>");
  const std::regex latAttr("\\blat=\"([^\"]*)\"");
  const std::regex lonAttr("\\blon=\"([^\"]*)\"");
  std::vector<std::string> accepted;
  for (const auto& name : names) {
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::pair<double, double>> expected;
    for (std::sregex_iterator it(text.begin(), text.end(), trkptTag), end; it != end; ++it) {
      std::string attrs = (*it)[1];
      std::smatch la, lo;
      ASSERT_TRUE(std::regex_search(attrs, la, latAttr) && std::regex_search(attrs, lo, lonAttr)) << name;
      expected.push_back({std::stod(la[1]), std::stod(lo[1])});
    }

    TGPSData g;
    kw::TFStream f(folder + "/" + name, "r");
    bool ok = g.loadFile(&f);
    if (!ok) continue;
    accepted.push_back(name);
    // The accepted files list their points in time order.
    ASSERT_EQ(g.count(), static_cast<int>(expected.size())) << name;
    if (expected.empty()) continue;
    EXPECT_NEAR(decimal(g[0].latitude), expected.front().first, 1e-5) << name;
    EXPECT_NEAR(decimal(g[0].longitude), expected.front().second, 1e-5) << name;
    EXPECT_NEAR(decimal(g[g.count() - 1].latitude), expected.back().first, 1e-5) << name;
    EXPECT_NEAR(decimal(g[g.count() - 1].longitude), expected.back().second, 1e-5) << name;
  }
  auto has = [&](const char* n) { return std::find(accepted.begin(), accepted.end(), n) != accepted.end(); };
  // Two of the files hold plain UTC times and must be read.
  for (const char* n : {"cerknicko-jezero.gpx", "track-with-empty-segment.gpx"}) {
    if (std::find(names.begin(), names.end(), n) != names.end()) {
      EXPECT_TRUE(has(n)) << n;
    }
  }
}

}  // namespace
