#pragma once
// Writers of GPS logger files and GPX tracks for tests, the simulator and the demo. They write
// bytes only and share nothing with the program's readers.
#include <cstdint>
#include <string>
#include <vector>

namespace vxsamples {

struct GpsSamplePoint {
  int year, month, day, hour, minute, second;  // UTC
  double latitude;   // decimal degrees, negative south
  double longitude;  // decimal degrees, negative west
};

enum class GpsLogKind {
  headerless,  // the logger's log from its first byte
  header,      // "EverMore" header of 16 bytes, same records
  v101,        // "EverMoreV1.01" header, records with one-second times
};

// The 32-bit time word of a logger record (seconds of the headerless and "EverMore" logs are
// stored in steps of 4 and rounded down).
std::uint32_t gpsLogTimeWord(GpsLogKind kind, int year, int month, int day, int hour, int minute,
                             int second);
// Four bytes of a packed coordinate: ten-thousandths of a minute in two digit pairs, whole
// minutes with the hemisphere bit, whole degrees.
void packGpsCoordinate(double decimalDegrees, unsigned char out[4]);
// One 16-byte logger record: time word, longitude, latitude, four zero bytes.
void gpsLogRecord(std::vector<unsigned char>& out, std::uint32_t timeWord, double latitude,
                  double longitude);
// A whole logger file; endMarker appends a record whose time word has all bits set.
std::vector<unsigned char> gpsLogFile(GpsLogKind kind, const std::vector<GpsSamplePoint>& points,
                                      bool endMarker = true);
// A GPX 1.1 document with one track and one segment of the points.
std::string gpxTrack(const std::vector<GpsSamplePoint>& points);

}  // namespace vxsamples
