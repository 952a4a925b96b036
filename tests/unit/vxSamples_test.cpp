// The sample writers must agree with the shipped files and the byte layouts they claim.
#include "vxSamples.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using vxsamples::Bytes;

namespace {
// Reads the whole file as bytes; a missing file gives an empty vector, which then fails the
// comparison.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(SampleWriters, DefaultProtocolsAreTheShippedPrograms) {
  const std::string folder = std::string(VX_SOURCE_DIR) + "/resources/protocols/";
  // Each writer must reproduce its shipped protocol file byte for byte.
  EXPECT_EQ(readFile(folder + "ojip.pbin"), vxsamples::ojipProgram());
  EXPECT_EQ(readFile(folder + "npq.pbin"), vxsamples::npqProgram());
  EXPECT_EQ(readFile(folder + "qy.pbin"), vxsamples::qyProgram());
  for (const char* name : {"ojip.pbin", "npq.pbin", "qy.pbin"})
    EXPECT_NE(readFile(folder + name), vxsamples::unknownProgram()) << name;
}

TEST(SampleWriters, TimeWordsAndCoordinates) {
  vxsamples::When w{2014, 7, 18, 13, 2, 11};
  EXPECT_EQ(vxsamples::timeWord0(w), 0x708B);
  EXPECT_EQ(vxsamples::timeWord1(w), 0x3A4D);
  // 45 seconds past 23:59:30 on 31 December carries through the minute, hour, day, month and year
  // to 00:00:15 on 1 January 2024.
  vxsamples::When later = vxsamples::addSeconds({2023, 12, 31, 23, 59, 30}, 45);
  EXPECT_EQ(later.year, 2024);
  EXPECT_EQ(later.month, 1);
  EXPECT_EQ(later.second, 15);
  // 17 degrees 14.1225 minutes west: 25 12 0x8E 17.
  EXPECT_EQ(vxsamples::packCoordinate(-(17 + 14.1225 / 60), true), (Bytes{25, 12, 0x8E, 17}));
  // 49.5 degrees north is 49 degrees 30 minutes, with no fraction and no hemisphere bit.
  EXPECT_EQ(vxsamples::packCoordinate(49.5, false), (Bytes{0, 0, 30, 49}));
}

TEST(SampleWriters, CalibrationReplyAndLoggerRecords) {
  vxsamples::TableEntry e;
  e.id = 7;
  e.plant = "A";
  e.dataType = 2;
  e.koef[0] = 1.0f;
  Bytes reply = vxsamples::calibrationTableReply({e});
  // The id and plant letter come first and the data type sits at offset 7. koef[0] = 1.0f appears
  // as its little-endian IEEE bytes 00 00 80 3F at offsets 8 to 11.
  EXPECT_EQ(reply, (Bytes{7, 'A', 0, 0, 0, 0, 0, 2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  std::vector<vxsamples::TrackPoint> one = {{{2011, 5, 3, 7, 42, 16}, {49.5, -16.25}}};
  Bytes v1 = vxsamples::gpsLog(one, vxsamples::LogKind::EverMoreV1, false);
  ASSERT_EQ(v1.size(), 32u);
  // The version-1 log starts with this 14-byte text, including its terminating zero.
  EXPECT_EQ(std::string(v1.begin(), v1.begin() + 14), std::string("EverMoreV1.01\0", 14));
  // The little-endian word at offset 16 holds the year less 2000 in its top six bits, the month in
  // the next four and the seconds in its lowest six: 11, 5 and 16 here.
  uint32_t w2 = v1[16] | (v1[17] << 8) | (v1[18] << 16) | (static_cast<uint32_t>(v1[19]) << 24);
  EXPECT_EQ(w2 >> 26, 11u);
  EXPECT_EQ((w2 >> 22) & 15, 5u);
  EXPECT_EQ(w2 & 63, 16u);
  Bytes v0 = vxsamples::gpsLog(one, vxsamples::LogKind::Headerless, true);
  ASSERT_EQ(v0.size(), 32u);
  // The headerless log starts with the time word: the year less 2000 is in bits 24 to 30, and the
  // seconds are in the lowest four bits in units of four, so 16 seconds is stored as 4.
  uint32_t w1 = v0[0] | (v0[1] << 8) | (v0[2] << 16) | (static_cast<uint32_t>(v0[3]) << 24);
  EXPECT_EQ(((w1 >> 24) & 0x7F) + 2000, 2011u);
  EXPECT_EQ((w1 & 15) * 4, 16u);
  // Longitude comes before latitude. 16.25 west is 16 degrees 15 minutes, so 0x80 | 15 = 0x8F;
  // 49.5 north is 30 minutes.
  EXPECT_EQ(Bytes(v0.begin() + 4, v0.begin() + 12), (Bytes{0, 0, 0x8F, 16, 0, 0, 30, 49}));
  EXPECT_EQ(Bytes(v0.begin() + 16, v0.begin() + 20), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  std::string gpx = vxsamples::gpxTrack(one);
  EXPECT_NE(gpx.find("<trkpt lat=\"49.500000\" lon=\"-16.250000\">"), std::string::npos);
  EXPECT_NE(gpx.find("<time>2011-05-03T07:42:16Z</time>"), std::string::npos);
}

TEST(SampleWriters, DemoTrackLiesNearEveryMeasurement) {
  vxsamples::Sample demo = vxsamples::demoImage();
  auto track = vxsamples::demoTrack(330);  // a half-hour zone
  // There is one track point for each measurement time of the demo image.
  ASSERT_EQ(track.size(), demo.times.size());
  for (size_t i = 0; i < track.size(); ++i) {
    // Track times are UTC; adding the 330-minute zone offset gives the local time to compare with
    // the measurement times.
    vxsamples::When local = vxsamples::addSeconds(track[i].utc, 330 * 60);
    long long d = (local.hour - demo.times[i].hour) * 3600LL + (local.minute - demo.times[i].minute) * 60 +
                  (local.second - demo.times[i].second);
    // Each point must fall 17 to 20 seconds after its measurement.
    EXPECT_GE(d, 17);
    EXPECT_LE(d, 20);
  }
}
