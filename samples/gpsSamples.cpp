/*
 * Writes GPS logger files and GPX tracks from sample points. gpsLogFile puts an optional 16-byte
 * header first, then one 16-byte record per point and an optional end marker. Each record is built
 * by gpsLogRecord from a time word made by gpsLogTimeWord and two coordinates packed by
 * packGpsCoordinate. gpxTrack formats the same points as XML text instead.
 */
#include "gpsSamples.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vxsamples {

std::uint32_t gpsLogTimeWord(GpsLogKind kind, int year, int month, int day, int hour, int minute,
                             int second) {
  // The year is stored as an offset from 2000: v101 keeps 6 bits of it, the other kinds keep 7.
  std::uint32_t y = static_cast<std::uint32_t>(year - 2000);
  // Example for 2014-07-18 13:02:11: 14<<26 | 7<<22 | 18<<17 | 13<<12 | 2<<6 | 11, so every field
  // keeps its full value down to the second.
  if (kind == GpsLogKind::v101)
    return (y & 0x3F) << 26 | (std::uint32_t(month) & 0x0F) << 22 |
           (std::uint32_t(day) & 0x1F) << 17 | (std::uint32_t(hour) & 0x1F) << 12 |
           (std::uint32_t(minute) & 0x3F) << 6 | (std::uint32_t(second) & 0x3F);
  // The older layout keeps second/4 in 4 bits, so 11 s is stored as 2 and reads back as 8 s;
  // minutes and the fields above them shift down by two bits to make room.
  return (y & 0x7F) << 24 | (std::uint32_t(month) & 0x0F) << 20 | (std::uint32_t(day) & 0x1F) << 15 |
         (std::uint32_t(hour) & 0x1F) << 10 | (std::uint32_t(minute) & 0x3F) << 4 |
         (std::uint32_t(second / 4) & 0x0F);
}

void packGpsCoordinate(double decimalDegrees, unsigned char out[4]) {
  double a = std::fabs(decimalDegrees);
  int degrees = static_cast<int>(a);
  // Example: 49.19475 gives 49 degrees and 0.19475*600000 = 116850, so 11 minutes and fraction
  // 6850, stored as bytes 50, 68, 11, 49.
  long tenThousandths = std::lround((a - degrees) * 60.0 * 10000.0);
  int minutes = static_cast<int>(tenThousandths / 10000);
  int fraction = static_cast<int>(tenThousandths % 10000);
  out[0] = static_cast<unsigned char>(fraction % 100);
  out[1] = static_cast<unsigned char>(fraction / 100);
  // Only the sign of the input sets the hemisphere bit; the bytes themselves always hold the
  // absolute value.
  out[2] = static_cast<unsigned char>((minutes & 0x7F) | (decimalDegrees < 0 ? 0x80 : 0));
  out[3] = static_cast<unsigned char>(degrees);
}

void gpsLogRecord(std::vector<unsigned char>& out, std::uint32_t timeWord, double latitude,
                  double longitude) {
  unsigned char r[16] = {};
  // The time word is stored low byte first; bytes 12 to 15 keep the zeros from the initialiser.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(timeWord >> (8 * i));
  packGpsCoordinate(longitude, r + 4);
  packGpsCoordinate(latitude, r + 8);
  out.insert(out.end(), r, r + 16);
}

std::vector<unsigned char> gpsLogFile(GpsLogKind kind, const std::vector<GpsSamplePoint>& points,
                                      bool endMarker) {
  std::vector<unsigned char> out;
  if (kind != GpsLogKind::headerless) {
    unsigned char header[16] = {};
    const char* id = kind == GpsLogKind::header ? "EverMore" : "EverMoreV1.01";
    // The id is copied without its terminating NUL; the rest of the 16 bytes stay zero.
    std::memcpy(header, id, std::strlen(id));
    out.insert(out.end(), header, header + 16);
  }
  for (const auto& p : points)
    gpsLogRecord(out, gpsLogTimeWord(kind, p.year, p.month, p.day, p.hour, p.minute, p.second),
                 p.latitude, p.longitude);
  if (endMarker) {
    unsigned char end[16];
    // The end marker is a whole 16-byte record of 0xFF, so its time word reads as all bits set.
    std::memset(end, 0xFF, sizeof end);
    out.insert(out.end(), end, end + 16);
  }
  return out;
}

std::string gpxTrack(const std::vector<GpsSamplePoint>& points) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"vxsamples\">\n"
      "  <trk>\n    <name>sample</name>\n    <trkseg>\n";
  char line[256];
  for (const auto& p : points) {
    // Each formatted point fits the 256-byte buffer at ordinary coordinates and dates; snprintf
    // would cut a longer line rather than overrun.
    std::snprintf(line, sizeof line,
                  "      <trkpt lat=\"%.7f\" lon=\"%.7f\"><ele>200.0</ele>"
                  "<time>%04d-%02d-%02dT%02d:%02d:%02dZ</time></trkpt>\n",
                  p.latitude, p.longitude, p.year, p.month, p.day, p.hour, p.minute, p.second);
    s += line;
  }
  s += "    </trkseg>\n  </trk>\n</gpx>\n";
  return s;
}

}  // namespace vxsamples
