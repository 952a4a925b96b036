#pragma once
// Writers of sample instrument data: memory images, the calibration-table reply, GPS logger
// files, GPX tracks and a firmware file. They write the bytes from their own code (no program
// classes), so a mistake in the program's readers cannot hide behind the same mistake here.
//
// Every record the image writer emits is also noted as one line of a trace: the closure the
// record parser is to call and its arguments, in the forms listed at ImageWriter.
#include <cstdint>
#include <string>
#include <vector>

namespace vxsamples {

using Bytes = std::vector<unsigned char>;

struct When {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
// Adds seconds to a date-time (calendar aware).
When addSeconds(const When& w, long long seconds);

// Packed device time words (second 0-5, minute 6-11, month 12-15 | hour 0-4, day 5-9,
// year-2000 10-15).
uint16_t timeWord0(const When& w);
uint16_t timeWord1(const When& w);

// A GPS position in decimal degrees (north and east positive).
struct Position {
  double latitude = 0, longitude = 0;
};
// Four packed bytes c1 c2 c3 c4: degrees c4; minutes (c3 & 0x7F) + (c2*100 + c1)/10000;
// bit 7 of c3 set for 'W' (longitude) or 'S' (latitude).
Bytes packCoordinate(double degrees, bool longitude);

// printf into a string; bytes as lower-case hexadecimal pairs (the notes' own forms).
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string hex(const unsigned char* p, size_t n);

// Trace line forms (numbers in decimal, floats with %.9g, bytes in two-digit hex):
//   time W0 W1 (words in 4-digit hex) | fo A B | ft A B | qy A B C D | measure NAMEHEX N PROGHEX
//   data ID N HEX | pri A B | ndvi A B | 4led A B C D | od ID A B C | n KEY F | float ID F
//   par ID B1 B2 V | zoli ID B1 B2 B3 V | rzi R A B C | gps DEG MIN(%.4f) H DEG MIN H (lon, lat)
//   light KIND WAVE PCT F
class ImageWriter {
public:
  ImageWriter& time(const When& w);                                    // 1
  ImageWriter& qy16(int foFlash, int foBack, int fmFlash, int fmBack);  // 2
  ImageWriter& fo16(int flash, int back);                              // 3
  ImageWriter& ft16(int flash, int back);                              // 4
  // 7: a name of up to 10 bytes (padded with zero bytes) and the program bytes.
  ImageWriter& protocol(const std::string& name, const Bytes& program);
  ImageWriter& data8(const Bytes& payload);                            // 8
  ImageWriter& fo32(int32_t flash, int32_t back);                      // 10
  ImageWriter& ft32(int32_t flash, int32_t back);                      // 11
  ImageWriter& qy32(int32_t a, int32_t b, int32_t c, int32_t d);       // 12
  ImageWriter& data13(const Bytes& payload);                           // 13
  ImageWriter& pri(int v525, int v592);                                // 16
  ImageWriter& ndvi(int v760, int v635);                               // 17
  ImageWriter& nitrogen(int key, float ndgi);                          // 18
  ImageWriter& led4(int a, int b, int c, int d);                       // 19
  ImageWriter& gfp(int32_t value);                                     // 20
  ImageWriter& zoli(int id, int b1, int b2, int angle, int32_t value); // 21 (reading), 22 (reference)
  ImageWriter& rzi(int riskClass, int32_t value, int32_t fo, int32_t fm);  // 23
  ImageWriter& od(int id, int32_t flash, int32_t back, int32_t level); // 32, 33
  ImageWriter& sensor(int id, float value);                            // 48..52
  ImageWriter& par64(int value);                                       // 64
  ImageWriter& par(int id, int value, int b3, int b4);                 // 65 (reading), 66 (reference)
  ImageWriter& gps(const Position& p);                                 // 80
  ImageWriter& light(int kind, int wavelength, int percent, float intensity);  // 96
  // 130..132, 138..140: the fixed-size raw blocks (8, 4, 4, 8, 8, 16 bytes).
  ImageWriter& raw(int id, const Bytes& payload);
  // Bytes written as they stand (no trace line), e.g. to cut a record off.
  ImageWriter& bytesAsIs(const Bytes& b);

  const Bytes& bytes() const { return image_; }
  const std::vector<std::string>& trace() const { return trace_; }
  int measurements() const { return measurements_; }
  // The times of the time records, in image order.
  const std::vector<When>& times() const { return times_; }

private:
  void note(const std::string& line) { trace_.push_back(line); }
  Bytes image_;
  std::vector<std::string> trace_;
  std::vector<When> times_;
  int measurements_ = 0;
};

// A sample image with what its writer noted.
struct Sample {
  Bytes image;
  std::vector<std::string> trace;
  std::vector<When> times;
  int measurements = 0;
};
Sample fromWriter(const ImageWriter& w);

// The default protocol programs, the same bytes as resources/protocols/*.pbin.
const Bytes& ojipProgram();
const Bytes& npqProgram();
const Bytes& qyProgram();
// A program none of the default protocols matches.
const Bytes& unknownProgram();
// Appends a protocol measurement: the ID-7 record and one data block per measuring opcode.
// The samples are those of a healthy leaf (dark adapted at the start, Fv/Fm about 0.78) under
// the light the program switches, at the times the program keeps: a saturating pulse on the
// dark leaf gives the O-J-I-P rise, actinic light a slowly rising Fs and growing
// non-photochemical quenching (each later pulse reaches a lower Fm'). The seed shifts Fo and
// Fm a little. Block ID 8 (12-bit samples) or 13 (32-bit samples).
void protocolMeasurement(ImageWriter& w, const std::string& name, const Bytes& program,
                         int blockId = 8, int seed = 0);

// Every record ID the parser knows, with three or more measurements, over 256 bytes.
Sample everyRecordImage();
// A realistic download: measurements of every kind a field day brings, the default protocols
// and one unknown protocol, starting on 2024-05-17 at 09:12:05 instrument time.
Sample demoImage();
// The calibration-table ids the demo's N records use.
std::vector<int> demoTableIds();

// One calibration-table entry and the instrument's "CT" reply: per entry the id (1..255), five
// zero-terminated texts, the data type and four little-endian floats; then one zero byte.
struct TableEntry {
  int id = 1;
  std::string plant, part, result, source, version;
  int dataType = 0;
  float koef[4] = {0, 0, 0, 0};
};
std::vector<TableEntry> demoTable();
Bytes calibrationTableReply(const std::vector<TableEntry>& entries);
Bytes calibrationTableReply();  // of demoTable()

// A firmware file for the simulated instrument, 4 KiB (16 pages): "VXFW", the version text the
// simulator reports once the image is committed, a zero byte, then program bytes.
constexpr const char* kDemoFirmwareVersion = "1.3.1.6";
Bytes demoFirmware();

// GPS logger files. Times are UTC; positions as above.
struct TrackPoint {
  When utc;
  Position where;
};
enum class LogKind {
  Headerless,  // type-1 records from the first byte
  EverMore,    // 16-byte header "EverMore", type-1 records (seconds in steps of 4)
  EverMoreV1,  // 16-byte header "EverMoreV1.01", type-2 records
};
// 16-byte records: time word (LE), longitude, latitude, 4 spare bytes. `endMarker` appends a
// record whose time word has all bits set.
Bytes gpsLog(const std::vector<TrackPoint>& points, LogKind kind, bool endMarker = true);
// A GPX 1.1 document with one track segment.
std::string gpxTrack(const std::vector<TrackPoint>& points);
// Track points near the demo's measurements for a computer `utcOffsetMinutes` east of UTC:
// one point 20 s after each measurement's local time, shifted to UTC.
std::vector<TrackPoint> demoTrack(int utcOffsetMinutes);

// Writes bytes to a file (a temporary beside it, then renamed); false on failure.
bool writeFile(const std::string& path, const Bytes& bytes);
bool writeFile(const std::string& path, const std::string& text);

}  // namespace vxsamples
