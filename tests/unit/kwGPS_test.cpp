/*
 * Tests TGPSData, a time-sorted track of GPS points: ordered insertion, merging, nearest-point
 * search, the binary stored form, and reading logger logs and GPX files into local device times.
 * The helpers build points whose latitude degrees hold a tag, so tags() shows the order. loadBytes
 * copies bytes into a rewound kw::TMStream and calls loadFile, which picks the file type itself.
 * GPSFiles fixes the clock two hours ahead of UTC for each of its tests, so expected local times
 * are UTC plus two hours. GPSTimeShift instead installs its own clock for each case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/kwGPS.h"
#include "core/kwStream.h"
#include "vxClock.h"
#include "vxSamples.h"
#include "CapturedLog.h"

namespace {

using verdanix::TGPSCoordinate;
using verdanix::TGPSData;
using vxsamples::LogKind;
using vxsamples::TrackPoint;

// Builds a sample point from UTC fields and signed decimal degrees for the vxsamples log and GPX
// writers.
TrackPoint tp(int year, int month, int day, int hour, int minute, int second, double lat, double lon) {
  TrackPoint p;
  p.utc = {year, month, day, hour, minute, second};
  p.where = {lat, lon};
  return p;
}

// Defaults to 15.6.2020, so most tests only vary the time of day.
TVerdanixTime at(int hour, int minute, int second, int day = 15, int month = 6, int year = 2020) {
  return TVerdanixTime::pack(year, month, day, hour, minute, second);
}

// The tag goes into the latitude degrees. Minutes and hemispheres are the same for every point, so
// only time decides the order.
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

// Degrees plus minutes over 60, negative for S and W. For example, {16, 15.0, 'W'} gives -16.25.
double decimal(const TGPSCoordinate& c) {
  double v = c.degrees + c.minutes / 60.0;
  return c.hemisphere == 'S' || c.hemisphere == 'W' ? -v : v;
}

// Writes the bytes, seeks back to 0, and returns whether loadFile accepted them.
bool loadBytes(TGPSData& g, const void* data, size_t n) {
  kw::TMStream s(0);
  s.write(data, static_cast<int>(n));
  s.seek(0, 0);
  return g.loadFile(&s);
}
bool loadBytes(TGPSData& g, const std::vector<unsigned char>& b) { return loadBytes(g, b.data(), b.size()); }
bool loadText(TGPSData& g, const std::string& t) { return loadBytes(g, t.data(), t.size()); }

// Saves into a fresh memory stream and copies its first size() bytes out of the buffer.
std::vector<unsigned char> saved(TGPSData& g) {
  kw::TMStream s(0);
  g.save(&s);
  return {s.buffer(), s.buffer() + s.size()};
}

// Every file is read with the local clock two hours ahead of UTC.
class GPSFiles : public ::testing::Test {
protected:
  // Local 14:00 against UTC 12:00 on the same day gives an offset of +120 minutes for the life of
  // the fixture.
  vx::TFixedClock clock{{2024, 6, 1, 14, 0, 0}, {2024, 6, 1, 12, 0, 0}};
  vx::TClockOverride use{clock};
};

TEST(GPSTrack, InsertsInTimeOrderWithEqualTimesFirst) {
  TGPSData g;
  g.add(point(at(10, 0, 0), 1));
  g.add(point(at(9, 0, 0), 2));
  g.add(point(at(9, 30, 0), 3));
  // Sorted as 9:00, 9:30, 10:00 whatever the order of adding.
  EXPECT_EQ(tags(g), (std::vector<int>{2, 3, 1}));
  g.add(point(at(9, 30, 0), 4));  // equal time goes before the present point
  EXPECT_EQ(tags(g), (std::vector<int>{2, 4, 3, 1}));
  g.add(point(at(8, 0, 0), 5));
  g.add(point(at(11, 0, 0), 6));
  g.add(point(at(9, 45, 0), 7));
  // 8:00 goes to the front, 11:00 to the end, and 9:45 between the 9:30 points and 10:00.
  EXPECT_EQ(tags(g), (std::vector<int>{5, 2, 4, 3, 7, 1, 6}));

  // A larger shuffled set comes out sorted.
  TGPSData big;
  for (int i = 0; i < 200; ++i) {
    // 7919 shares no factor with 200, so s takes each value 0 to 199 once in shuffled order. s/60
    // and s%60 give hours 0 to 3 and their minutes.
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
  // Every pairing is tried, including an empty side and runs of equal times within and across the
  // two tracks.
  for (const auto& base : existing) {
    for (const auto& more : incoming) {
      TGPSData merged, replay, other;
      int tag = 1;
      for (int m : base) {
        merged.add(point(at(9, m, 0), tag));
        // merged and replay receive identical points and tags, so any later difference comes from
        // merge alone.
        replay.add(point(at(9, m, 0), tag++));
      }
      for (int m : more) other.add(point(at(9, m, 0), tag++));
      merged.merge(other);
      // Adding other's points one by one, in its stored order, is the result merge must equal.
      for (const auto& p : other.points()) replay.add(p);
      EXPECT_EQ(tags(merged), tags(replay));
      for (int i = 1; i < merged.count(); ++i) EXPECT_LE(merged[i - 1].time, merged[i].time);
    }
  }
  // Equal times: the newest point comes first.
  TGPSData same;
  for (int tag = 1; tag <= 3; ++tag) same.add(point(at(9, 30, 0), tag));
  // Each add of an equal time goes in front, so the last one added comes first.
  EXPECT_EQ(tags(same), (std::vector<int>{3, 2, 1}));
  TGPSData more;
  more.add(point(at(9, 30, 0), 4));
  same.merge(more);
  EXPECT_EQ(tags(same), (std::vector<int>{4, 3, 2, 1}));
}

TEST(GPSTrack, FindNearUsesTheNearestPointWithinTheLimit) {
  TGPSData g;
  // An empty track gives nullptr from findNear and -1 from nearestIndex.
  EXPECT_EQ(g.findNear(at(12, 0, 0), 60), nullptr);
  EXPECT_EQ(g.nearestIndex(at(12, 0, 0)), -1);
  g.add(point(at(12, 0, 0), 1));
  g.add(point(at(12, 2, 0), 2));
  // With points at 12:00:00 and 12:02:00 and a limit of 60 s, a point 59 s away is found but one
  // exactly 60 s away is not. 11:59:00 and 12:03:00 give none, and at 12:01:00 the earlier point
  // is picked and then rejected.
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
    // 0 stands for no point. formatDeviceTime labels the failing time.
    EXPECT_EQ(p ? p->latitude.degrees : 0, c.expected) << formatDeviceTime(c.t);
  }

  TGPSData many;
  // Minutes i/2*2%60 run 0,0,2,2,...,58,58, and the day becomes 2 from i = 60, so the times repeat
  // in pairs without clashing across days.
  for (int i = 0; i < 100; ++i) many.add(point(at(10, i / 2 * 2 % 60, 0, 1 + i / 60), i));
  for (int i = 0; i < many.count(); ++i) {
    // Even among duplicate times, a 1 s limit must find a point with exactly the same time words.
    const auto* p = many.findNear(many[i].time, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(sameWords(p->time, many[i].time));
  }
}

TEST(GPSTrack, InvalidTimesThrowAndNeverEnterTheTrack) {
  TGPSData g;
  TVerdanixTime bad = TVerdanixTime::pack(2020, 0, 1, 0, 0, 0);  // month 0
  // add throws DateConversionError before inserting. findNear rejects the bad time the same way,
  // and the valid point stays alone.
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

  // Assigning from itself leaves the track as it is. nullptr empties it.
  b.assign(&b);
  EXPECT_EQ(b.count(), 3);
  b.assign(&a);
  EXPECT_EQ(tags(b), (std::vector<int>{1, 1, 2, 2}));
  b.assign(nullptr);
  EXPECT_TRUE(b.isEmpty());

  b.add(point(at(9, 0, 0), 9));
  kw::TMStream other(0);
  try {
    // An object of another class makes assign throw with a message naming both classes, and the
    // track is left empty.
    b.assign(&other);
    FAIL() << "assign from another class accepted";
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("TGPSData::assign -> expected TGPSData got ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(b.isEmpty());
}

TEST(GPSStoredForm, BytesOfOnePointAndRoundTrip) {
  TGPSData empty;
  // An empty track saves as a four-byte count of 0.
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
  // The expected vector is 34 bytes long, so after the four-byte count each stored point takes 30:
  // two time words and two coordinates of degrees, minutes and hemisphere.
  EXPECT_EQ(expected.size(), 4u + TGPSData::kStoredPointSize);

  g.add(point(at(9, 0, 0), 7));
  g.add(point(at(23, 59, 59), 8));
  auto bytes = saved(g);
  TGPSData back;
  back.add(point(at(1, 0, 0), 99));  // replaced by the stored points
  kw::TMStream s(0);
  s.write(bytes.data(), static_cast<int>(bytes.size()));
  s.seek(0, 0);
  // load replaces the whole track, and saving the result gives the same bytes back.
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

  // good holds two points, so a count of -1, 3 or 0x7FFFFFFF disagrees with the data that follows.
  auto withCount = [&](int n) {
    auto b = good;
    std::memcpy(b.data(), &n, 4);
    return b;
  };
  auto swapped = good;  // the two points out of time order
  // Swaps the first point's 30 bytes at offsets 4 to 33 with the second point's, so the stored
  // times run backwards.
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
    // Every bad input throws and leaves the point tagged 42 in place, so load either replaces the
    // track whole or changes nothing.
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
    // Builds one four-byte word with yearBits in its top byte and a fixed lower part. The cases
    // take 9 to 99 as a headerless logger log, reject 8 and 100, and ignore bit 31.
    std::uint32_t w = std::uint32_t(yearBits) << 24 | 0x00180000u;
    std::vector<unsigned char> b(4);
    std::memcpy(b.data(), &w, 4);
    return b;
  };
  auto text = [](const std::string& t) { return std::vector<unsigned char>(t.begin(), t.end()); };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Only "EverMore" or "EverMoreV1.01" padded with zero bytes to 16 selects a logger type and is
  // consumed. A GPX file needs a first element named exactly gpx, after an optional byte-order
  // mark, declaration, comments and blanks, within a look-ahead that 70000 bytes of comment
  // exceed.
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
      {"declaration", text(decl + "\n<gpx version=\"1.1\">"), TGPSData::ftGPX, 0},
      {"byte-order mark", text("\xEF\xBB\xBF" + decl + "<gpx/>"), TGPSData::ftGPX, 0},
      {"no declaration", text("<gpx>"), TGPSData::ftGPX, 0},
      {"byte-order mark, no declaration", text("\xEF\xBB\xBF\r\n<gpx\txmlns=\"x\">"), TGPSData::ftGPX, 0},
      {"comments and blanks", text(" \n" + decl + "\n<!-- a > b -->\t<!---->\n<gpx\n>"), TGPSData::ftGPX, 0},
      {"comment before the declaration", text("<!-- x -->" + decl + "<gpx/>"), TGPSData::ftGPX, 0},
      {"gpx after the first bytes looked at", text(decl + "<!--" + std::string(70000, 'x') + "--><gpx/>"),
       TGPSData::ftUnknown, 0},
      {"another first element", text(decl + "<trk/>"), TGPSData::ftUnknown, 0},
      {"longer element name", text(decl + "<gpxdata>"), TGPSData::ftUnknown, 0},
      {"prefixed element", text(decl + "<g:gpx>"), TGPSData::ftUnknown, 0},
      {"unclosed declaration", header("<?xml version"), TGPSData::ftUnknown, 0},
      {"document type first", text(decl + "<!DOCTYPE gpx><gpx>"), TGPSData::ftUnknown, 0},
      {"name at the end", text(decl + "<gpx"), TGPSData::ftUnknown, 0},
      {"four bytes of xml", header("<?xm", 4), TGPSData::ftUnknown, 0},
      {"year 2008", word(8), TGPSData::ftUnknown, 0},
      {"year 2009", word(9), TGPSData::ftLogger, 0},
      {"year 2099", word(99), TGPSData::ftLogger, 0},
      {"year 2100", word(100), TGPSData::ftUnknown, 0},
      {"bit 31 ignored", word(0x80 | 20), TGPSData::ftLogger, 0},
      {"three bytes", {0x00, 0x00, 0x18}, TGPSData::ftUnknown, 0},
      {"empty", {}, TGPSData::ftUnknown, 0},
  };
  // The stream is not rewound after writing, and unknown files still end at position 0, so
  // detectFileType reads from the start and leaves the position after a logger header only.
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
    // Each kind of log holds the same three points, and each must give the same local times and
    // coordinates.
    ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pts, kind))) << int(kind);
    ASSERT_EQ(g.count(), 3) << int(kind);
    // UTC 10:02:08 is 12:02:08 local; 23:30:44 moves to the next day.
    EXPECT_EQ(formatDeviceTime(g[0].time), "12:02:08  18.7.2014");
    EXPECT_EQ(formatDeviceTime(g[2].time), "1:30:44  19.7.2014");
    for (int i = 0; i < 3; ++i) {
      // Coordinates come back within 1e-5 degrees, with negative values as S and W.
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
  // 11 seconds come back as 8 from the EverMore log and as 11 from the V1.01 log.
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
  // Each tail length from 1 to 15 is tried, and the load still succeeds with the two full points.
  for (size_t tail = 1; tail < 16; ++tail) {
    auto cut = open;
    cut.insert(cut.end(), tail, 0x11);
    TGPSData t;
    EXPECT_TRUE(loadBytes(t, cut)) << tail;
    EXPECT_EQ(t.count(), 2) << tail;
  }
  TGPSData only;
  // A log with no records loads and gives an empty track.
  EXPECT_TRUE(loadBytes(only, vxsamples::gpsLog({}, LogKind::EverMore, false)));
  EXPECT_TRUE(only.isEmpty());

  // Second bits 15 give second 60: reading fails, the points before stay.
  auto bad = vxsamples::gpsLog(two, LogKind::EverMore, false);
  auto sixty = vxsamples::gpsLog(later, LogKind::Headerless, false);
  // Setting all four second bits gives 15 steps of four seconds, 60, which no valid time has.
  sixty[0] |= 0x0F;
  bad.insert(bad.end(), sixty.begin(), sixty.end());
  bad.insert(bad.end(), after.begin(), after.end());
  TGPSData b;
  // loadBytes returns false but keeps the two points read before the bad record. The record after
  // it is not added.
  EXPECT_FALSE(loadBytes(b, bad));
  EXPECT_EQ(b.count(), 2);

  // A year the device time cannot hold is skipped, not wrapped to another year.
  auto late = vxsamples::gpsLog(
      {tp(2070, 5, 1, 8, 0, 0, 1, 1), tp(2015, 5, 1, 8, 0, 0, 2, 2), tp(2063, 5, 1, 8, 0, 0, 3, 3)},
      LogKind::Headerless);
  TGPSData l;
  EXPECT_TRUE(loadBytes(l, late));
  // 2070 is dropped while 2063 is kept, so the last year a device time can hold lies between them.
  ASSERT_EQ(l.count(), 2);
  EXPECT_EQ(l[0].time.year(), 2015);
  EXPECT_EQ(l[1].time.year(), 2063);
}

TEST_F(GPSFiles, LoggerLogInReverseTimeOrder) {
  std::vector<TrackPoint> pts;
  for (int i = 20000; i > 0; --i) {
    // Points are one second apart, newest first, ending 1 s after 1.4.2017 0:00.
    vx::TDateTimeFields f = vx::fromSeconds(vx::toSeconds({2017, 4, 1, 0, 0, 0}) + i);
    pts.push_back(tp(f.year, f.month, f.day, f.hour, f.minute, f.second, 10 + i * 1e-5, 20));
  }
  TGPSData g;
  ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pts, LogKind::EverMoreV1)));
  ASSERT_EQ(g.count(), 20000);
  // The strict check shows that a log written newest first is fully sorted once loaded.
  for (int i = 1; i < g.count(); ++i) ASSERT_LT(g[i - 1].time, g[i].time) << i;
  // After sorting, the first point is the one written last, with the smallest latitude.
  EXPECT_NEAR(decimal(g[0].latitude), pts.back().where.latitude, 1e-6);
}

// Every file's times move by the computer's whole offset in minutes, taken from one reading
// of the clock, also in half-hour zones and when the local and the UTC dates differ.
TEST(GPSTimeShift, OffsetInMinutesFromOneInstantAcrossMidnight) {
  const std::vector<TrackPoint> pts = {tp(2016, 3, 10, 22, 30, 0, 1, 1), tp(2016, 3, 11, 1, 15, 0, 2, 2)};
  // local and utc are one reading of the clock. The offset is their difference in whole minutes
  // with the dates included, so dates that differ do not upset it.
  struct Case {
    const char* zone;
    vx::TDateTimeFields local, utc;
    int offset;
    const char* first;
    const char* second;
  } cases[] = {
      // The local date is a day ahead of UTC: the hour fields alone would give -22.
      {"+2:00", {2021, 1, 1, 1, 30, 0}, {2020, 12, 31, 23, 30, 0}, 120, "0:30:00  11.3.2016", "3:15:00  11.3.2016"},
      // The local date is a day behind.
      {"-5:00", {2020, 12, 31, 19, 0, 0}, {2021, 1, 1, 0, 0, 0}, -300, "17:30:00  10.3.2016", "20:15:00  10.3.2016"},
      {"UTC", {2021, 7, 1, 12, 0, 0}, {2021, 7, 1, 12, 0, 0}, 0, "22:30:00  10.3.2016", "1:15:00  11.3.2016"},
      {"+5:30", {2021, 7, 1, 17, 30, 0}, {2021, 7, 1, 12, 0, 0}, 330, "4:00:00  11.3.2016", "6:45:00  11.3.2016"},
      {"+5:30 a day ahead", {2021, 1, 1, 5, 0, 0}, {2020, 12, 31, 23, 30, 0}, 330, "4:00:00  11.3.2016",
       "6:45:00  11.3.2016"},
      {"-3:30 a day behind", {2020, 12, 31, 21, 0, 0}, {2021, 1, 1, 0, 30, 0}, -210, "19:00:00  10.3.2016",
       "21:45:00  10.3.2016"},
      {"+9:30", {2021, 7, 1, 21, 30, 0}, {2021, 7, 1, 12, 0, 0}, 570, "8:00:00  11.3.2016", "10:45:00  11.3.2016"},
      {"+5:45", {2021, 7, 1, 23, 59, 0}, {2021, 7, 1, 18, 14, 0}, 345, "4:15:00  11.3.2016", "7:00:00  11.3.2016"},
  };
  for (const auto& c : cases) {
    vx::TFixedClock clock(c.local, c.utc);
    vx::TClockOverride use(clock);
    // For +2:00, 1.1.2021 1:30 local minus 31.12.2020 23:30 UTC is 120 minutes, so 22:30 UTC on
    // 10.3.2016 becomes 0:30 on 11.3.2016.
    EXPECT_EQ(verdanix::localOffsetMinutes(), c.offset) << c.zone;
    auto check = [&](TGPSData& g, const char* kind) {
      ASSERT_EQ(g.count(), 2) << c.zone << " " << kind;
      EXPECT_EQ(formatDeviceTime(g[0].time), c.first) << c.zone << " " << kind;
      EXPECT_EQ(formatDeviceTime(g[1].time), c.second) << c.zone << " " << kind;
    };
    // Both times have 0 seconds, so the four-second steps of the EverMore log change nothing, and
    // all three log kinds and the GPX track must agree.
    for (LogKind kind : {LogKind::EverMoreV1, LogKind::EverMore, LogKind::Headerless}) {
      TGPSData g;
      ASSERT_TRUE(loadBytes(g, vxsamples::gpsLog(pts, kind)));
      check(g, "log");
    }
    TGPSData x;
    ASSERT_TRUE(loadText(x, vxsamples::gpxTrack(pts)));
    check(x, "gpx");
  }
}

TEST(GPXTime, ParsesFractionsAndOffsets) {
  // Blanks around the text, extra leading zeros and fractions of a second are accepted. The
  // fraction is dropped and the offset comes back in minutes, so +05:30 gives 330 and -03:30 gives
  // -210.
  struct Good {
    const char* text;
    std::vector<int> fields;  // year, month, day, hour, minute, second, offset in minutes
  } good[] = {
      {"2011-05-03T07:42:17Z", {2011, 5, 3, 7, 42, 17, 0}},
      {" 02011-5-3T7:042:7Z\n", {2011, 5, 3, 7, 42, 7, 0}},
      {"2013-05-07T11:42:57.2073437Z", {2013, 5, 7, 11, 42, 57, 0}},
      {"2015-12-11T15:43:13.994+01:00", {2015, 12, 11, 15, 43, 13, 60}},
      {"2015-12-11T15:43:13.000+01:00", {2015, 12, 11, 15, 43, 13, 60}},
      {"2020-01-01T00:00:00+05:30", {2020, 1, 1, 0, 0, 0, 330}},
      {"2020-01-01T23:59:59.9-03:30", {2020, 1, 1, 23, 59, 59, -210}},
      {"2020-01-01T00:00:00-00:00", {2020, 1, 1, 0, 0, 0, 0}},
      {"2020-01-01T00:00:00+23:59", {2020, 1, 1, 0, 0, 0, 1439}},
      // No zone: GPX times are UTC.
      {"2013-01-01T12:00:04", {2013, 1, 1, 12, 0, 4, 0}},
      {" 2013-01-01T12:00:04.75\n", {2013, 1, 1, 12, 0, 4, 0}},
  };
  for (const auto& g : good) {
    // off starts at -1, so a parse that never sets the offset shows up as a mismatch.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, off = -1;
    verdanix::parseUtcText(g.text, y, mo, d, h, mi, s, off);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi, s, off}), g.fields) << g.text;
  }
  int y, mo, d, h, mi, s, off;
  // A year too large for int is held at INT_MAX instead of wrapping. The GPX tests show such a
  // point is skipped later.
  verdanix::parseUtcText("99999999999999999999-1-1T0:0:0Z", y, mo, d, h, mi, s, off);
  EXPECT_EQ(y, INT_MAX);
  // Each of these throws the same message: a dot with no digits, a comma, an offset without its
  // colon, with hours over 23 or minutes over 59, a lower-case z, a space for T, text after the
  // zone, or missing fields.
  for (const char* bad :
       {"2011-05-03T07:42:17.Z", "2011-05-03T07:42:17.", "2011-05-03T07:42:17,5Z", "2011-05-03T07:42:17+01",
        "2011-05-03T07:42:17+0100", "2011-05-03T07:42:17+24:00", "2011-05-03T07:42:17+01:60",
        "2011-05-03T07:42:17+:30", "2011-05-03T07:42:17Z+01:00", "2011-05-03T07:42:17z", "2011-05-03 07:42:17Z",
        "2011/05/03T07:42:17Z", "2011-05-03T07:42:17x", "2011-05-03T07:42:17 Z", "2011-05-03T07:42:17 .5",
        "2011-05-03T07:42:17Zx", "2011-05-03T07:42:17 x", "2011-05-03T07:42", "2011-05-03", "noon", "2011-05-03T07:42:17-", "", "-05-03T07:42:17Z",
        "2011-05-03T07::17Z", "x2011-05-03T07:42:17Z", "2011-05-03T07:42Z", "2011-05-03T07:42:17.5.5Z"}) {
    try {
      verdanix::parseUtcText(bad, y, mo, d, h, mi, s, off);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const kw::Exception& e) {
      EXPECT_STREQ(e.what(), "string UTC -> TVerdanixTime") << bad;
    }
  }
}

// Besides the track, the document holds a waypoint with a time, and the counts below show
// waypoints are not read as track points.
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
  // 07:42:17 UTC plus the fixture's two hours gives 9:42:17.
  EXPECT_EQ(formatDeviceTime(a.time), "9:42:17  3.5.2011");
  EXPECT_EQ(a.latitude.degrees, 49);
  // 49.5 splits into 49 degrees and 30.0 minutes, and -16.25 into 16 degrees, 15.0 minutes, W.
  EXPECT_DOUBLE_EQ(a.latitude.minutes, 30.0);
  EXPECT_EQ(a.latitude.hemisphere, 'N');
  EXPECT_EQ(a.longitude.degrees, 16);
  EXPECT_DOUBLE_EQ(a.longitude.minutes, 15.0);
  EXPECT_EQ(a.longitude.hemisphere, 'W');
  EXPECT_EQ(g[2].latitude.hemisphere, 'S');  // 0 counts as south and west
  EXPECT_EQ(g[2].longitude.hemisphere, 'W');
  // -0.75 gives 0 degrees, 45.0 minutes, S.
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
  // Minute i and second 59-i give 21:49:10 UTC for i = 49, shown as 23:49:10 local.
  for (int i = 0; i < 50; ++i) pts.push_back(tp(2019, 9, 30, 21, i, 59 - i, 48.1 + i * 1e-4, -1.5 - i * 1e-4));
  TGPSData w;
  ASSERT_TRUE(loadText(w, vxsamples::gpxTrack(pts)));
  ASSERT_EQ(w.count(), 50);
  EXPECT_EQ(formatDeviceTime(w[49].time), "23:49:10  30.9.2019");
  EXPECT_NEAR(decimal(w[49].latitude), pts[49].where.latitude, 1e-5);
  EXPECT_NEAR(decimal(w[49].longitude), pts[49].where.longitude, 1e-5);
}

TEST_F(GPSFiles, GpxTimesWithFractionsAndOffsetsBecomeLocalTimes) {
  // The computer runs two hours ahead of UTC.
  struct Case {
    const char* written;
    const char* local;
  } cases[] = {
      {"2013-05-07T11:42:57.2073437Z", "13:42:57  7.5.2013"},
      {"2015-12-11T15:43:13.994+01:00", "16:43:13  11.12.2015"},
      {"2020-01-01T01:00:00+05:30", "21:30:00  31.12.2019"},
      {"2019-12-31T22:00:00-03:30", "3:30:00  1.1.2020"},
      {"2016-02-29T23:59:59.999999999999999-00:00", "1:59:59  1.3.2016"},
      {"2013-01-01T12:00:04", "14:00:04  1.1.2013"},  // no zone: UTC
  };
  // All the cases share one file. For example, 15:43:13+01:00 is 14:43:13 UTC and 16:43:13 local,
  // and 01:00+05:30 is 19:30 UTC on the day before, so 21:30 local.
  std::string points;
  for (const auto& c : cases) points += trkpt("10", "20", c.written);
  TGPSData g;
  ASSERT_TRUE(loadText(g, gpx(points)));
  ASSERT_EQ(g.count(), static_cast<int>(std::size(cases)));
  std::vector<std::string> got;
  for (const auto& p : g.points()) got.push_back(formatDeviceTime(p.time));
  // The track is sorted by time, so each expected local time is looked up rather than matched by
  // position.
  for (const auto& c : cases) {
    EXPECT_NE(std::find(got.begin(), got.end(), c.local), got.end()) << c.written;
  }
}

TEST_F(GPSFiles, GpxPointsWithoutATimeOrOutsideTheYearsAreSkipped) {
  const std::string timed = trkpt("10", "20", "2012-01-01T10:00:00Z");
  const std::string untimed = "<trkpt lat=\"1\" lon=\"2\"><ele>1</ele></trkpt>";
  const std::string emptyTime = "<trkpt lat=\"1\" lon=\"2\"><time>  </time></trkpt><trkpt lat=\"1\" lon=\"2\"><time/></trkpt>";
  const std::string early = trkpt("1", "2", "1901-12-13T20:45:52.2073437Z");
  const std::string late = trkpt("1", "2", "2064-01-01T12:00:00Z");
  const std::string huge = trkpt("1", "2", "99999999999999999999999-01-01T10:00:00Z");
  const std::string edge = trkpt("3", "4", "1999-12-31T22:00:00Z");  // 2000-01-01 local: kept

  // Untimed points first, then timed ones: every timed point is read.
  std::string many;
  for (int i = 0; i < 358; ++i) many += untimed;
  for (int i = 0; i < 513; ++i) {
    vx::TDateTimeFields t = vx::fromSeconds(vx::toSeconds({2014, 5, 6, 12, 0, 0}) + i);
    char when[32];
    // Writes ISO times with Z, one second apart from 12:00:00 UTC on 6.5.2014.
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
    many += trkpt("51.5", "-0.13", when);
  }
  {
    vxtest::CapturedLog log;
    TGPSData g;
    ASSERT_TRUE(loadText(g, gpx(many)));
    EXPECT_EQ(g.count(), 513);
    // The earliest point, 12:00:00 UTC, is 14:00:00 local.
    EXPECT_EQ(formatDeviceTime(g[0].time), "14:00:00  6.5.2014");
    const std::string text = log.text();
    EXPECT_NE(text.find("GPX: 358 track points without a time skipped\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("without a time"), text.rfind("without a time"));  // logged once
  }

  // mixed keeps only timed and edge: early, late and huge fall outside the years, and untimed
  // points and empty time elements are skipped. Loading fails only when points exist but none has
  // a usable time. A file with no track point at all succeeds.
  struct Case {
    const char* name;
    std::string points;
    bool ok;
    int count;
  } cases[] = {
      {"mixed", untimed + early + timed + emptyTime + late + huge + edge + untimed, true, 2},
      {"only untimed", untimed + emptyTime, false, 0},
      {"only outside the years", early + late + huge, false, 0},
      {"no track point", "", true, 0},
  };
  for (const auto& c : cases) {
    vxtest::CapturedLog log;
    TGPSData g;
    EXPECT_EQ(loadText(g, gpx(c.points)), c.ok) << c.name;
    EXPECT_EQ(g.count(), c.count) << c.name;
    if (!c.ok) {
      EXPECT_NE(log.text().find("has a time that can be used"), std::string::npos) << c.name << log.text();
    }
  }
}

TEST_F(GPSFiles, GpxBadPointsEndTheReadKeepingThePointsBefore) {
  const std::string first = trkpt("10", "20", "2012-01-01T10:00:00Z");
  // Each case has an impossible date or hour, a bad offset or spacing, a non-finite or
  // out-of-range coordinate, or a missing lat or lon attribute.
  const std::string cases[] = {
      trkpt("10", "20", "2012-01-01T10:00:01.Z"),
      trkpt("10", "20", "2012-02-30T10:00:00Z"),
      trkpt("10", "20", "2012-13-01T10:00:00Z"),
      trkpt("10", "20", "2012-01-01T24:00:00Z"),
      trkpt("10", "20", "2012-01-01T10:00:00+24:00"),
      trkpt("10", "20", "2012-01-01T10:00:00 +01:00"),
      trkpt("10", "20", "2012-01-01T99999999999999999999:00:00Z"),
      trkpt("10", "20", "yesterday"),
      trkpt("nan", "20", "2012-01-01T10:00:01Z"),
      trkpt("10", "inf", "2012-01-01T10:00:01Z"),
      trkpt("90.5", "20", "2012-01-01T10:00:01Z"),
      trkpt("10", "-180.01", "2012-01-01T10:00:01Z"),
      trkpt("1e40", "20", "2012-01-01T10:00:01Z"),
      // A comment inside the time text leaves only its last part as the text.
      "<trkpt lat=\"10\" lon=\"20\"><time>2012-01-01<!-- x -->T10:00:01Z</time></trkpt>",
      "<trkpt lon=\"20\"><time>2012-01-01T10:00:01Z</time></trkpt>",
      "<trkpt lat=\"10\"><time>2012-01-01T10:00:01Z</time></trkpt>",
  };
  for (const auto& bad : cases) {
    TGPSData g;
    // The bad point sits between two good ones. loadFile returns false and keeps only the point
    // before it, so reading stops at the first bad point.
    EXPECT_FALSE(loadText(g, gpx(first + bad + trkpt("11", "21", "2012-01-01T10:00:02Z")))) << bad;
    EXPECT_EQ(g.count(), 1) << bad;
  }

  // A document whose root is not gpx, or that is cut off before it closes, fails and adds nothing.
  for (const char* doc : {"<?xml version=\"1.0\"?><trk/>", "<?xml version=\"1.0\"?><gpx><trk>",
                          "<?xml version=\"1.0\"?><gpx><trk></gpx>", "<?xml", "<gpx><trk>"}) {
    TGPSData g;
    EXPECT_FALSE(loadText(g, doc)) << doc;
    EXPECT_TRUE(g.isEmpty()) << doc;
  }
}

TEST_F(GPSFiles, GpxCommentsInsidePointsAreSkippedAndCdataIsText) {
  // A comment at either end of the time text is skipped, unlike one in the middle in the previous
  // test. A CDATA section joins the text around it, even when it holds < or &.
  const std::string ok[] = {
      "<trkpt lat=\"10\" lon=\"20\"><!-- acc:30.0 --><time>2012-01-01T10:00:01Z</time></trkpt><!-- after -->",
      "<trkpt lat=\"10\" lon=\"20\"><time>2012-01-01T10:00:01Z<!-- x --></time></trkpt>",
      "<trkpt lat=\"10\" lon=\"20\"><time><!-- x -->2012-01-01T10:00:01Z</time></trkpt>",
      "<trkpt lat=\"10\" lon=\"20\"><time><![CDATA[2012-01-01T10:00:01Z]]></time></trkpt>",
      "<trkpt lat=\"10\" lon=\"20\"><time>2012-01-01<![CDATA[T10:00]]>:01Z</time></trkpt>",
      "<trkpt lat=\"10\" lon=\"20\"><name><![CDATA[x <y> & z]]></name><time>2012-01-01T10:00:01Z</time></trkpt>",
  };
  for (const auto& p : ok) {
    TGPSData g;
    EXPECT_TRUE(loadText(g, gpx(p))) << p;
    ASSERT_EQ(g.count(), 1) << p;
    // 10:00:01 UTC is 12:00:01 under the fixture's clock.
    EXPECT_EQ(formatDeviceTime(g[0].time), "12:00:01  1.1.2012") << p;
  }
  // A track named in a CDATA section, as phone apps write it, is read whole.
  TGPSData named;
  EXPECT_TRUE(loadText(named, "<?xml version=\"1.0\"?><gpx><trk><name><![CDATA[Walk <1> & more]]></name><trkseg>" +
                                  trkpt("10", "20", "2012-01-01T10:00:01Z") + trkpt("10", "20", "2012-01-01T10:00:02Z") +
                                  "</trkseg></trk></gpx>"));
  EXPECT_EQ(named.count(), 2);
}

TEST_F(GPSFiles, GpxWithoutDeclarationIsRead) {
  // Nothing, a UTF-8 byte-order mark, or a comment line may come before gpx, and each file is
  // still detected as GPX and read.
  for (const std::string& head : {std::string(), std::string("\xEF\xBB\xBF"), std::string("<!-- made by hand -->\n")}) {
    TGPSData g;
    ASSERT_TRUE(loadText(g, head + "<gpx version=\"1.1\"><trk><trkseg>" + trkpt("49.5", "-16.25", "2011-05-03T07:42:17Z") +
                                "</trkseg></trk></gpx>\n"));
    ASSERT_EQ(g.count(), 1);
    EXPECT_EQ(formatDeviceTime(g[0].time), "9:42:17  3.5.2011");
  }
}

}  // namespace
