/*
 * Builds byte images and text files for tests and the demo. ImageWriter appends one record per
 * call: an id byte, then a fixed or length-prefixed payload. Alongside the bytes it keeps a text
 * line for each record (passed to note), the time of each measurement and the count of
 * measurements; fromWriter packages these as a Sample. protocolMeasurement parses a protocol
 * program and, with a simulated leaf, appends the data blocks that the program's measuring steps
 * produce. everyRecordImage and demoImage chain these calls into whole images. The rest writes a
 * calibration table reply, a firmware image, GPS logs and GPX tracks, with writeFile saving each
 * through a temporary file.
 */
#include "vxSamples.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vxsamples {

// Formats in two passes: the first vsnprintf only measures the text, the second writes it into a
// string of exactly that length.
std::string fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args, so the second pass needs its own copy of the list.
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length (a formatting error) yields an empty string instead of a huge allocation.
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // Passing size()+1 lets vsnprintf write its terminating NUL into the slot std::string keeps
  // after its characters.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

// Two lowercase hex digits per byte, so {0x1F, 0xFF} becomes "1fff".
std::string hex(const unsigned char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt("%02x", p[i]);
  return s;
}

namespace {

std::string hex(const Bytes& b) { return vxsamples::hex(b.data(), b.size()); }

// Only the low 16 bits are written, high byte first, so -1 and 0xFFFF both become ff ff.
void be16(Bytes& out, int v) {
  out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  out.push_back(static_cast<unsigned char>(v & 0xFF));
}
// The cast keeps the two's-complement bits, so INT32_MIN is written as 80 00 00 00 and -1 as ff ff
// ff ff.
void be32(Bytes& out, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>((u >> s) & 0xFF));
}
void le32(Bytes& out, uint32_t u) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<unsigned char>((u >> s) & 0xFF));
}
// Copies the float's bit pattern into an integer and writes it low byte first, so 1.0f becomes 00
// 00 80 3f. Floats are the only little-endian values in an image.
void leFloat(Bytes& out, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  le32(out, u);
}

// Days from 1970-01-01 to a proleptic Gregorian date. The year is counted from March, and eras are
// 400 years long. Example: 1970-03-01 gives era 4, yoe 370, doy 0, doe 135139, and 584388 + 135139
// - 719468 = 59.
long long daysFromCivil(int y, int m, int d) {
  // January and February count as months of the previous year, so a leap day falls at the very end
  // of a counted year.
  y -= m <= 2;
  // Rounds the era toward minus infinity so years before 0 land in the right era.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Converts the date to seconds since 1970, adds the offset and converts back. Example: 2014-07-18
// 13:02:11 plus 59 gives 13:03:10 on the same day.
When addSeconds(const When& w, long long seconds) {
  long long t = daysFromCivil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 +
                w.second + seconds;
  // Floor division keeps rest within 0..86399 before 1970 as well: t = -1 gives days -1 and rest
  // 86399, which is 23:59:59 of the day before.
  long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  long long rest = t - days * 86400;
  When r;
  r.hour = static_cast<int>(rest / 3600);
  r.minute = static_cast<int>(rest / 60 % 60);
  r.second = static_cast<int>(rest % 60);
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  // Removes the leap days of the 4-, 100- and 400-year cycles before dividing by 365, giving the
  // year of the era.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  r.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 10 and 11 are January and February of the following calendar
  // year, which the next line adds back.
  r.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  r.year = static_cast<int>(yoe + era * 400 + (r.month <= 2 ? 1 : 0));
  return r;
}

// Seconds in bits 0-5, minutes in bits 6-11, month from bit 12. Example: 2014-07-18 13:02:11 gives
// 11 | 2<<6 | 7<<12 = 28811.
uint16_t timeWord0(const When& w) {
  return static_cast<uint16_t>(w.second | (w.minute << 6) | (w.month << 12));
}
// Hour in bits 0-4, day in bits 5-9, year minus 2000 from bit 10. For the same time this is 13 |
// 18<<5 | 14<<10 = 14925.
uint16_t timeWord1(const When& w) {
  return static_cast<uint16_t>(w.hour | (w.day << 5) | ((w.year - 2000) << 10));
}

// Four bytes per coordinate: the fraction of a minute in ten-thousandths as a low and a high digit
// pair, then whole minutes with bit 7 set for a negative input, then whole degrees.
Bytes packCoordinate(double degrees, bool longitude) {
  bool negative = degrees < 0;
  double a = std::fabs(degrees);
  int whole = static_cast<int>(a);
  long long tenThousandths = std::llround((a - whole) * 60.0 * 10000.0);
  // Rounding can reach a full 60 minutes (10.9999999 gives 600000), which is carried into the
  // degrees so the minutes stay within 0..59.
  if (tenThousandths >= 600000) { ++whole; tenThousandths -= 600000; }
  int minutes = static_cast<int>(tenThousandths / 10000);
  int frac = static_cast<int>(tenThousandths % 10000);
  (void)longitude;  // the same bit means 'W' for a longitude and 'S' for a latitude
  return {static_cast<unsigned char>(frac % 100), static_cast<unsigned char>(frac / 100),
          static_cast<unsigned char>(minutes | (negative ? 0x80 : 0)),
          static_cast<unsigned char>(whole)};
}

// ---------------------------------------------------------------- image writer

ImageWriter& ImageWriter::time(const When& w) {
  // Each time record opens a new measurement: it is appended to times_ and counted, and the
  // records after it belong to it.
  image_.push_back(1);
  be16(image_, timeWord0(w));
  be16(image_, timeWord1(w));
  times_.push_back(w);
  ++measurements_;
  note(fmt("time %04x %04x", timeWord0(w), timeWord1(w)));
  return *this;
}

ImageWriter& ImageWriter::qy16(int a, int b, int c, int d) {
  image_.push_back(2);
  for (int v : {a, b, c, d}) be16(image_, v);
  // The trace masks each value to 16 bits so it shows what be16 stored; -1 appears as 65535.
  note(fmt("qy %d %d %d %d", a & 0xFFFF, b & 0xFFFF, c & 0xFFFF, d & 0xFFFF));
  return *this;
}

ImageWriter& ImageWriter::fo16(int a, int b) {
  image_.push_back(3);
  be16(image_, a);
  be16(image_, b);
  note(fmt("fo %d %d", a & 0xFFFF, b & 0xFFFF));
  return *this;
}

ImageWriter& ImageWriter::ft16(int a, int b) {
  image_.push_back(4);
  be16(image_, a);
  be16(image_, b);
  note(fmt("ft %d %d", a & 0xFFFF, b & 0xFFFF));
  return *this;
}

// Protocol record: id 7, a 10-byte name, a two-byte program length, then the program bytes.
ImageWriter& ImageWriter::protocol(const std::string& name, const Bytes& program) {
  image_.push_back(7);
  unsigned char padded[10] = {};
  // Longer names are cut to 10 bytes and shorter ones are padded with zeros; the trace shows the
  // name in hex, so zero bytes stay visible.
  std::memcpy(padded, name.data(), name.size() < 10 ? name.size() : 10);
  image_.insert(image_.end(), padded, padded + 10);
  be16(image_, static_cast<int>(program.size()));
  image_.insert(image_.end(), program.begin(), program.end());
  note(fmt("measure %s %zu %s", hex(padded, 10).c_str(), program.size(), hex(program).c_str()));
  return *this;
}

// Data blocks carry their length in two bytes before the payload, so blocks of any size up to
// 65535 can follow one another.
ImageWriter& ImageWriter::data8(const Bytes& payload) {
  image_.push_back(8);
  be16(image_, static_cast<int>(payload.size()));
  image_.insert(image_.end(), payload.begin(), payload.end());
  note(fmt("data 8 %zu %s", payload.size(), hex(payload).c_str()));
  return *this;
}

// The 32-bit records trace their values as signed, unlike the masked 16-bit ones.
ImageWriter& ImageWriter::fo32(int32_t a, int32_t b) {
  image_.push_back(10);
  be32(image_, a);
  be32(image_, b);
  note(fmt("fo %d %d", a, b));
  return *this;
}

ImageWriter& ImageWriter::ft32(int32_t a, int32_t b) {
  image_.push_back(11);
  be32(image_, a);
  be32(image_, b);
  note(fmt("ft %d %d", a, b));
  return *this;
}

ImageWriter& ImageWriter::qy32(int32_t a, int32_t b, int32_t c, int32_t d) {
  image_.push_back(12);
  for (int32_t v : {a, b, c, d}) be32(image_, v);
  note(fmt("qy %d %d %d %d", a, b, c, d));
  return *this;
}

ImageWriter& ImageWriter::data13(const Bytes& payload) {
  image_.push_back(13);
  be16(image_, static_cast<int>(payload.size()));
  image_.insert(image_.end(), payload.begin(), payload.end());
  note(fmt("data 13 %zu %s", payload.size(), hex(payload).c_str()));
  return *this;
}

ImageWriter& ImageWriter::pri(int a, int b) {
  image_.push_back(16);
  be16(image_, a);
  be16(image_, b);
  note(fmt("pri %d %d", a & 0xFFFF, b & 0xFFFF));
  return *this;
}

ImageWriter& ImageWriter::ndvi(int a, int b) {
  image_.push_back(17);
  be16(image_, a);
  be16(image_, b);
  note(fmt("ndvi %d %d", a & 0xFFFF, b & 0xFFFF));
  return *this;
}

// The key is one byte and the value a little-endian float; %.9g prints enough digits for the float
// to read back exactly.
ImageWriter& ImageWriter::nitrogen(int key, float ndgi) {
  image_.push_back(18);
  image_.push_back(static_cast<unsigned char>(key));
  leFloat(image_, ndgi);
  note(fmt("n %d %.9g", key & 0xFF, static_cast<double>(ndgi)));
  return *this;
}

ImageWriter& ImageWriter::led4(int a, int b, int c, int d) {
  image_.push_back(19);
  for (int v : {a, b, c, d}) be16(image_, v);
  note(fmt("4led %d %d %d %d", a & 0xFFFF, b & 0xFFFF, c & 0xFFFF, d & 0xFFFF));
  return *this;
}

// The trace prints the stored integer converted to float, so large values show with float
// precision.
ImageWriter& ImageWriter::gfp(int32_t value) {
  image_.push_back(20);
  be32(image_, value);
  note(fmt("float 20 %.9g", static_cast<double>(static_cast<float>(value))));
  return *this;
}

// The caller chooses the id byte; the three following bytes are stored as given, and the value is
// big-endian.
ImageWriter& ImageWriter::zoli(int id, int b1, int b2, int angle, int32_t value) {
  image_.push_back(static_cast<unsigned char>(id));
  image_.push_back(static_cast<unsigned char>(b1));
  image_.push_back(static_cast<unsigned char>(b2));
  image_.push_back(static_cast<unsigned char>(angle));
  be32(image_, value);
  note(fmt("zoli %d %d %d %d %d", id, b1 & 0xFF, b2 & 0xFF, angle & 0xFF, value));
  return *this;
}

ImageWriter& ImageWriter::rzi(int riskClass, int32_t value, int32_t fo, int32_t fm) {
  image_.push_back(23);
  image_.push_back(static_cast<unsigned char>(riskClass));
  be32(image_, value);
  be32(image_, fo);
  be32(image_, fm);
  note(fmt("rzi %d %d %d %d", riskClass & 0xFF, value, fo, fm));
  return *this;
}

// The id byte comes from the caller, followed by three big-endian 32-bit values.
ImageWriter& ImageWriter::od(int id, int32_t flash, int32_t back, int32_t level) {
  image_.push_back(static_cast<unsigned char>(id));
  be32(image_, flash);
  be32(image_, back);
  be32(image_, level);
  note(fmt("od %d %d %d %d", id, flash, back, level));
  return *this;
}

// Record id from the caller, followed by one little-endian float.
ImageWriter& ImageWriter::sensor(int id, float value) {
  image_.push_back(static_cast<unsigned char>(id));
  leFloat(image_, value);
  note(fmt("float %d %.9g", id, static_cast<double>(value)));
  return *this;
}

// The trace fills the two byte fields of the other PAR records with 0, although this record stores
// only the value.
ImageWriter& ImageWriter::par64(int value) {
  image_.push_back(64);
  be16(image_, value);
  note(fmt("par 64 0 0 %d", value & 0xFFFF));
  return *this;
}

// The bytes are stored as value, b3, b4, but the trace lists b3, b4 and then the value.
ImageWriter& ImageWriter::par(int id, int value, int b3, int b4) {
  image_.push_back(static_cast<unsigned char>(id));
  be16(image_, value);
  image_.push_back(static_cast<unsigned char>(b3));
  image_.push_back(static_cast<unsigned char>(b4));
  note(fmt("par %d %d %d %d", id, b3 & 0xFF, b4 & 0xFF, value & 0xFFFF));
  return *this;
}

// Longitude comes first, then latitude, each packed by packCoordinate.
ImageWriter& ImageWriter::gps(const Position& p) {
  image_.push_back(80);
  Bytes lon = packCoordinate(p.longitude, true);
  Bytes lat = packCoordinate(p.latitude, false);
  image_.insert(image_.end(), lon.begin(), lon.end());
  image_.insert(image_.end(), lat.begin(), lat.end());
  // Reads a packed coordinate back as minutes: the whole minutes plus the ten-thousandths rebuilt
  // from the two digit pairs, so bytes 50, 68, 11 give 11.6850.
  auto minutes = [](const Bytes& c) { return (c[2] & 0x7F) + (c[1] * 100 + c[0]) / 10000.0; };
  note(fmt("gps %d %.4f %c %d %.4f %c", lon[3], minutes(lon), (lon[2] & 0x80) ? 'W' : 'E', lat[3],
           minutes(lat), (lat[2] & 0x80) ? 'S' : 'N'));
  return *this;
}

// Kind and percent are one byte each, the wavelength is big-endian 16 bits and the intensity a
// little-endian float.
ImageWriter& ImageWriter::light(int kind, int wavelength, int percent, float intensity) {
  image_.push_back(96);
  image_.push_back(static_cast<unsigned char>(kind));
  be16(image_, wavelength);
  image_.push_back(static_cast<unsigned char>(percent));
  leFloat(image_, intensity);
  note(fmt("light %d %d %d %.9g", kind & 0xFF, wavelength & 0xFFFF, percent & 0xFF,
           static_cast<double>(intensity)));
  return *this;
}

ImageWriter& ImageWriter::raw(int id, const Bytes& payload) {
  // The payload size depends only on the id: 16 bytes for 140, 4 for 131 and 132, 8 for every
  // other id.
  size_t size = id == 140 ? 16 : (id == 131 || id == 132 ? 4 : 8);
  Bytes p = payload;
  // The payload is padded with zeros or cut to that size, so the record length always matches the
  // id.
  p.resize(size, 0);
  image_.push_back(static_cast<unsigned char>(id));
  image_.insert(image_.end(), p.begin(), p.end());
  note(fmt("data %d %zu %s", id, size, hex(p).c_str()));
  return *this;
}

// Appends bytes without an id, a trace line or a measurement count.
ImageWriter& ImageWriter::bytesAsIs(const Bytes& b) {
  image_.insert(image_.end(), b.begin(), b.end());
  return *this;
}

// The image, the trace, the measurement times and their count are taken from the writer as they
// stand.
Sample fromWriter(const ImageWriter& w) { return {w.bytes(), w.trace(), w.times(), w.measurements()}; }

// ---------------------------------------------------------------- protocols

const Bytes& ojipProgram() {
  static const Bytes p = {5, 255, 10, 21, 1, 0, 0, 10, 0, 100, 0, 0, 21, 1, 0, 0, 100, 0, 90,
                          0, 0, 21, 1, 0, 3, 232, 0, 90, 0, 0, 21, 1, 0, 39, 16, 0, 90, 0, 0,
                          21, 1, 0, 195, 80, 0, 40, 0, 0, 5, 0, 0};
  return p;
}

const Bytes& npqProgram() {
  // Built once on first use: the head, the cycle five times and a three-byte tail, 34 + 5*28 + 3 =
  // 177 bytes.
  static const Bytes p = [] {
    Bytes b = {19, 0, 10, 21, 1, 0, 3, 232, 0, 200, 0, 0, 5, 255, 10, 21, 1, 0, 39, 16, 0, 80,
               0, 0, 5, 0, 10, 12, 156, 64, 250, 5, 120, 10};
    const Bytes cycle = {12, 156, 64, 200, 21, 1, 0, 39, 16, 0, 20, 0, 0, 5, 255, 10,
                         21, 1, 0, 39, 16, 0, 80, 0, 0, 5, 120, 10};
    for (int i = 0; i < 5; ++i) b.insert(b.end(), cycle.begin(), cycle.end());
    b.insert(b.end(), {5, 0, 0});
    return b;
  }();
  return p;
}

const Bytes& qyProgram() {
  static const Bytes p = {19, 0, 10, 12, 3, 232, 100, 10, 0, 10, 255, 10, 5, 0, 0};
  return p;
}

const Bytes& unknownProgram() {
  // Measuring light, 30 samples every 5 ms, an FT step, LEDs off.
  static const Bytes p = {19, 0, 10, 21, 1, 0, 19, 136, 0, 30, 0, 0, 17, 0, 10, 5, 0, 0};
  return p;
}

namespace {

// A leaf under the light a program switches: dark adapted at the start, Fo and Fm from the
// seed. A saturating pulse on a dark leaf gives the O-J-I-P rise and the slow decline after
// P; actinic light drives the leaf to a steady state Fs that rises slightly while the
// non-photochemical quenching builds up, so each pulse under it reaches a lower Fm'.
class Leaf {
public:
  // Seeds 0 to 4 give Fv/Fm from 0.80 down to 0.76; the others repeat them.
  explicit Leaf(int seed) : fo_(470.0 + 6.0 * shade(seed)), fm_(fo_ * (5.0 - 0.2 * shade(seed))) {}

  // LED A and B of an LED opcode at `time`: A 255 is the saturating pulse, A above 0 actinic
  // light, A 0 the measuring light alone (or nothing).
  void leds(double time, int ledA) {
    // Each LED opcode replaces the light state; any opcode without the pulse ends a running pulse.
    bool pulse = ledA >= 255;
    bool actinic = ledA > 0 && !pulse;
    if (pulse && pulseStart_ < 0) pulseStart_ = time;
    if (!pulse) pulseStart_ = -1;
    // The actinic clock keeps running through pulses and stops only when neither actinic light nor
    // a pulse is on.
    if (actinic && actinicStart_ < 0) actinicStart_ = time;
    if (!actinic && !pulse) actinicStart_ = -1;
    // Once set, lightAdapted_ stays set, so every later pulse follows the Fm' curve and not the
    // dark O-J-I-P rise.
    if (actinic) lightAdapted_ = true;
  }

  // The fluorescence at `time` (microseconds) under the light as it stands.
  double at(double time) const {
    double npq = quenching(time);
    double before = steady(time);
    if (pulseStart_ < 0) return before;
    double ms = (time - pulseStart_) / 1000.0;
    // A leaf that never saw actinic light rises from Fo toward Fm along rise().
    if (!lightAdapted_) return fo_ + (fm_ - fo_) * rise(ms);
    double top = fm_ / (1.0 + npq);  // Fm'
    // Under actinic light the pulse approaches Fm' with a 25 ms time constant: 25 ms in, it has
    // covered about 63% of the gap.
    return before + (top - before) * (1.0 - std::exp(-ms / 25.0));
  }

  // Fm of the dark-adapted leaf, or Fm' under actinic light, as a pulse reaches it.
  double maximum(double time) const { return fm_ / (1.0 + quenching(time)); }

private:
  // Maps any seed, negative ones too, to 0..4; -1 gives 4.
  static int shade(int seed) { return (seed % 5 + 5) % 5; }
  // Seconds of actinic light so far (the light of a pulse counts too).
  double actinicSeconds(double time) const {
    return actinicStart_ < 0 || !lightAdapted_ ? 0.0 : (time - actinicStart_) / 1e6;
  }
  double quenching(double time) const {
    // Quenching approaches 1.5 with a 12 s time constant; after 12 s it is about 0.95, so Fm' is
    // about Fm/1.95.
    return 1.5 * (1.0 - std::exp(-actinicSeconds(time) / 12.0));
  }
  // Fo under the measuring light; under actinic light the induction peak decays within
  // seconds to an Fs that creeps up.
  double steady(double time) const {
    if (!lightAdapted_ || actinicStart_ < 0) return fo_;
    double s = actinicSeconds(time);
    // For seed 0 (Fo 470, Fm 2350) this starts at 554.6 + 940 = 1494.6 and settles toward 470*1.24
    // = 582.8 as the light continues.
    return fo_ * (1.18 + 0.06 * (1.0 - std::exp(-s / 20.0))) + 0.5 * (fm_ - fo_) * std::exp(-s / 1.5);
  }
  // Relative variable fluorescence of a dark leaf `ms` after the pulse starts: the
  // photochemical O-J phase (sigmoid, J at about 2 ms), J-I (about 30 ms), I-P (peak at a few
  // hundred ms) and the decline to S over seconds.
  static double rise(double ms) {
    double oj = 0.52 * (1.0 - std::exp(-std::pow(ms / 0.6, 1.4)));
    double ji = 0.30 * (1.0 - std::exp(-ms / 9.0));
    double ip = 0.18 * (1.0 - std::exp(-ms / 70.0));
    double ps = 0.12 * (1.0 - std::exp(-ms / 1500.0));
    // The terms reach 0.52 + 0.30 + 0.18 at their peak, which the slow decline then lowers toward
    // 0.88.
    return oj + ji + ip - ps;
  }

  double fo_, fm_;
  // A start time of -1 means the light is off.
  double pulseStart_ = -1, actinicStart_ = -1;
  bool lightAdapted_ = false;
};

// Number of parameter bytes after each opcode; unknown opcodes take none, so parsing moves on one
// byte at a time.
int paramCount(int op) {
  switch (op) {
    case 3: case 4: return 1;
    case 5: case 19: case 9: case 17: return 2;
    case 10: case 18: return 4;
    case 12: return 3;
    case 13: case 16: case 21: case 22: return 8;
    default: return 0;
  }
}

}  // namespace

// Appends the protocol record, then walks the program and adds one data block for each measuring
// opcode, driving a Leaf with the LED opcodes and a clock in microseconds.
void protocolMeasurement(ImageWriter& w, const std::string& name, const Bytes& program,
                         int blockId, int seed) {
  w.protocol(name, program);
  Leaf leaf(seed);
  // The program's clock, as the instrument keeps it (microseconds, starting at 1).
  double time = 1;
  auto sample = [](double f) { return static_cast<int>(std::lround(f)); };
  size_t i = 0;
  while (i < program.size()) {
    int op = program[i++];
    size_t params = static_cast<size_t>(paramCount(op));
    // An opcode whose parameters run past the end stops the walk.
    if (i + params > program.size()) break;
    const unsigned char* p = program.data() + i;
    i += params;
    if (op == 5 || op == 19) leaf.leds(time, p[0]);
    // Waits for (p0*256 + p1)*p2 microseconds: parameters 3, 232, 100 advance the clock by 100000.
    if (op == 12) time += (p[0] * 256 + p[1]) * p[2];
    bool measures = op == 9 || op == 17 || op == 10 || op == 18 || op == 13 || op == 16 || op == 21 || op == 22;
    if (!measures) continue;
    Bytes block;
    auto put = [&](int v) {
      // Block 13 takes full 32-bit values; block 8 keeps only the low 12 bits in 16-bit words, so
      // 5000 is stored as 904.
      if (blockId == 13) be32(block, v);
      else be16(block, v & 0x0FFF);
    };
    if (op == 9 || op == 17) {  // FT: signal plus background, background
      // An FT step records the signal plus a background of 60, then the background alone, and
      // takes 7600 us.
      put(sample(leaf.at(time)) + 60);
      put(60);
      time += 7600;
    } else if (op == 10 || op == 18) {  // QY: Ft and, under a pulse 800 ms later, Fm
      put(sample(leaf.at(time)) + 50);
      put(50);
      // Fm is taken from the leaf's state 800 ms ahead, without changing the LED state.
      put(sample(leaf.maximum(time + 800000)) + 50);
      put(50);
      time += 820300;
    } else {
      // Period and count are big-endian pairs in parameter bytes 2-3 and 4-5.
      int period = p[2] * 256 + p[3];
      int count = p[4] * 256 + p[5];
      bool spaced = op == 13 || op == 16;  // these wait a period first and 300 us after
      if (spaced) time += period;
      for (int k = 0; k < count; ++k) {
        if (!spaced) time += period;
        // The added offset runs from -4 to +4 and depends only on k and the seed, so every run
        // produces the same bytes.
        put(sample(leaf.at(time)) + ((k * 37 + seed) % 9) - 4);
        if (spaced) time += period;
      }
      if (spaced) {
        time += 300;
        if (blockId == 8) put(0), put(0);  // the 12-bit block's two trailing words
      }
    }
    if (blockId == 13) w.data13(block);
    else w.data8(block);
  }
}

// ---------------------------------------------------------------- sample images

Sample everyRecordImage() {
  // Exercises every record writer at least once, including signed extremes, ids repeated within a
  // measurement and an image long enough to need more than one block.
  ImageWriter w;
  When t{2014, 7, 18, 13, 2, 11};
  // Measurement 1: 16-bit fluorescence readings and a protocol with two raw-block kinds.
  w.time(t).fo16(3000, 100).ft16(3100, 120).qy16(500, 20, 2400, 25);
  w.protocol("ABC", {7, 9, 1, 2}).data8({0x1F, 0xFF, 0x00, 0x10}).data13({0xFF, 0xFF, 0xFF, 0xFE});
  w.raw(130, {1, 2, 3, 4, 5, 6, 7, 8}).raw(131, {9, 10, 11, 12}).raw(132, {13, 14, 15, 16});
  w.raw(138, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18});
  w.raw(139, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28});
  w.raw(140, {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40});
  // Measurement 2: 32-bit readings (signed extremes) and the optical indices.
  w.time(addSeconds(t, 59)).fo32(INT32_MIN, -1).ft32(INT32_MAX, 7).qy32(1, -2, 3, -4);
  w.pri(525, 592).ndvi(0xFFFF, 635).nitrogen(1, 1.0f).led4(565, 660, 635, 760);
  w.gfp(-1).gfp(7).od(32, 1000, 20, 3).od(33, -5, 6, 7);
  // Measurement 3: sensors, ZOLI, RZI, PAR, GPS and light.
  w.time(addSeconds(t, 3600));
  for (int id = 48; id <= 52; ++id) w.sensor(id, 20.5f + static_cast<float>(id - 48));
  w.sensor(48, 25.0f);
  w.zoli(22, 1, 2, 30, -1).zoli(21, 3, 4, 30, 123456).rzi(2, 17, 480, 2400);
  w.par64(1500).par(65, 0xFFFE, 5, 6).par(66, 1200, 7, 8);
  w.gps({49.5, -16.25}).light(1, 650, 50, 50.0f);
  // Measurement 4: an empty protocol program and a long data block (multi-block image).
  w.time(addSeconds(t, 7200)).protocol(std::string("\0\0\0\0\0\0\0\0\0\0", 10), {});
  Bytes big(180);
  // i*7 wraps modulo 256 in the cast, so the 180 bytes take many different values.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  w.data8(big);
  return fromWriter(w);
}

Sample demoImage() {
  ImageWriter w;
  When t{2024, 5, 17, 9, 12, 5};
  int step = 0;
  // next moves the clock and starts a new measurement with a time record, so every group below is
  // its own measurement.
  auto next = [&](int seconds) {
    t = addSeconds(t, seconds);
    ++step;
    w.time(t);
  };
  // Fo and QY of dark-adapted leaves, Ft of a leaf in the sun beside them.
  w.time(t).fo16(482, 61).ft16(712, 63).qy16(478, 60, 2390, 62);
  next(95);
  w.qy16(501, 58, 2455, 59);
  next(102);
  w.fo32(495, 60).ft32(758, 61).qy32(490, 60, 2401, 61);
  // The default protocols and one the program does not know.
  next(180);
  // The seeds give each leaf a different Fo and Fm; the first three protocols write 12-bit blocks
  // (id 8).
  protocolMeasurement(w, "OJIP", ojipProgram(), 8, 1);
  next(240);
  protocolMeasurement(w, "NPQ", npqProgram(), 8, 2);
  next(130);
  protocolMeasurement(w, "QY", qyProgram(), 8, 3);
  next(150);
  // The unknown program is written with 32-bit blocks (id 13).
  protocolMeasurement(w, "CUSTOM", unknownProgram(), 13, 4);
  // Reflectance indices, N with the calibration table, optical density against the
  // reference level of an empty path.
  next(210);
  w.pri(1204, 1378).ndvi(2950, 610);
  next(64);
  w.led4(812, 402, 455, 2870);
  next(71);
  w.nitrogen(1, 0.4215f);
  next(66);
  w.nitrogen(3, 0.3870f);
  next(80);
  w.od(32, 2810, 55, 6180).od(33, 1290, 54, 1565);
  // Sensors, light and a GPS fix.
  next(300);
  w.sensor(48, 24.6f).sensor(49, 3.71f).sensor(50, 61.0f).sensor(51, 1013.2f).sensor(52, 22.9f);
  w.light(2, 470, 80, 350.0f).gps({49.19475, 16.60838});
  next(45);
  w.gfp(18734);
  // ZOLI: two references at two angles, then readings.
  next(240);
  w.zoli(22, 1, 1, 30, 41250).zoli(22, 1, 2, 60, 30110);
  next(55);
  w.zoli(21, 2, 1, 30, 12880);
  next(50);
  w.zoli(21, 2, 2, 60, 9455);
  // PAR: a reading, a reference and a reading against it.
  next(200);
  w.par64(1480);
  next(40);
  w.par(66, 1530, 1, 1);
  next(35);
  w.par(65, 1210, 1, 2);
  // RZI.
  next(190);
  w.rzi(1, 83, 470, 2380);
  (void)step;
  return fromWriter(w);
}

// The ids of the two filled entries of demoTable.
std::vector<int> demoTableIds() { return {1, 3}; }

std::vector<TableEntry> demoTable() {
  return {
      {1, "Wheat", "Leaf", "N [%]", "Field trial 2019", "1.2", 1, {1.25f, 4.5f, -0.75f, 0.0f}},
      {3, "Maize", "Ear leaf", "N [kg/ha]", "Extension service", "2.0", 2, {40.0f, 190.0f, 0.45f, 2.5f}},
      {200, "", "", "", "", "", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
  };
}

// Each entry is its id byte, five NUL-terminated strings, a data-type byte and four little-endian
// floats. The Wheat entry takes 1 + 38 + 1 + 16 = 56 bytes, and an entry with empty strings takes
// 23.
Bytes calibrationTableReply(const std::vector<TableEntry>& entries) {
  Bytes out;
  for (const TableEntry& e : entries) {
    out.push_back(static_cast<unsigned char>(e.id));
    for (const std::string* s : {&e.plant, &e.part, &e.result, &e.source, &e.version}) {
      out.insert(out.end(), s->begin(), s->end());
      out.push_back(0);
    }
    out.push_back(static_cast<unsigned char>(e.dataType));
    for (float k : e.koef) leFloat(out, k);
  }
  // A single zero byte follows the last entry.
  out.push_back(0);
  return out;
}

Bytes calibrationTableReply() { return calibrationTableReply(demoTable()); }

// ---------------------------------------------------------------- firmware

Bytes demoFirmware() {
  // The firmware starts with "VXFW", the version text and a NUL; the bytes after it fill the image
  // to 4096.
  const std::string head = std::string("VXFW") + kDemoFirmwareVersion;
  Bytes out(head.begin(), head.end());
  out.push_back(0);
  // Program bytes of a pattern of their own: a small generator, so no page is all 0xFF.
  std::uint32_t x = 0x2545F491u;
  while (out.size() < 4096) {
    // Linear congruential step; only the top byte of each state is kept, since it varies more than
    // the low bits.
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<unsigned char>(x >> 24));
  }
  return out;
}

// ---------------------------------------------------------------- GPS files

Bytes gpsLog(const std::vector<TrackPoint>& points, LogKind kind, bool endMarker) {
  // A logger file with an optional 16-byte header, one 16-byte record per point and an optional
  // end record.
  Bytes out;
  if (kind != LogKind::Headerless) {
    const char* id = kind == LogKind::EverMore ? "EverMore" : "EverMoreV1.01";
    unsigned char header[16] = {};
    std::memcpy(header, id, std::strlen(id));
    out.insert(out.end(), header, header + 16);
  }
  for (const TrackPoint& p : points) {
    const When& u = p.utc;
    uint32_t w;
    // One-second layout: seconds in bits 0-5, minutes in bits 6-11, hour from bit 12, day from 17,
    // month from 22, year minus 2000 from 26. The other layout stores second/4 and starts each
    // field two bits lower.
    if (kind == LogKind::EverMoreV1)
      w = static_cast<uint32_t>(u.second) | (static_cast<uint32_t>(u.minute) << 6) |
          (static_cast<uint32_t>(u.hour) << 12) | (static_cast<uint32_t>(u.day) << 17) |
          (static_cast<uint32_t>(u.month) << 22) | (static_cast<uint32_t>(u.year - 2000) << 26);
    else
      w = static_cast<uint32_t>(u.second / 4) | (static_cast<uint32_t>(u.minute) << 4) |
          (static_cast<uint32_t>(u.hour) << 10) | (static_cast<uint32_t>(u.day) << 15) |
          (static_cast<uint32_t>(u.month) << 20) | (static_cast<uint32_t>(u.year - 2000) << 24);
    le32(out, w);
    Bytes lon = packCoordinate(p.where.longitude, true);
    Bytes lat = packCoordinate(p.where.latitude, false);
    out.insert(out.end(), lon.begin(), lon.end());
    out.insert(out.end(), lat.begin(), lat.end());
    // Four zero bytes complete the 16-byte record.
    out.insert(out.end(), {0, 0, 0, 0});
  }
  if (endMarker) {
    // End record: the time word with all bits set, then 12 more 0xFF bytes.
    le32(out, 0xFFFFFFFFu);
    out.insert(out.end(), 12, 0xFF);
  }
  return out;
}

// Coordinates carry six decimals and every point the same elevation.
std::string gpxTrack(const std::vector<TrackPoint>& points) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"vxsamples\">\n"
      "  <metadata><name>Field day</name></metadata>\n"
      "  <trk>\n    <name>Track</name>\n    <trkseg>\n";
  for (const TrackPoint& p : points) {
    s += fmt("      <trkpt lat=\"%.6f\" lon=\"%.6f\">\n        <ele>231.0</ele>\n"
             "        <time>%04d-%02d-%02dT%02d:%02d:%02dZ</time>\n      </trkpt>\n",
             p.where.latitude, p.where.longitude, p.utc.year, p.utc.month, p.utc.day, p.utc.hour,
             p.utc.minute, p.utc.second);
  }
  s += "    </trkseg>\n  </trk>\n</gpx>\n";
  return s;
}

// One point per measurement of the demo image, so the track can be matched to it by time.
std::vector<TrackPoint> demoTrack(int utcOffsetMinutes) {
  Sample demo = demoImage();
  std::vector<TrackPoint> track;
  double lat = 49.19440, lon = 16.60790;
  for (size_t i = 0; i < demo.times.size(); ++i) {
    // Turns the demo's local clock into UTC 20 s later: with an offset of 120 minutes, 09:12:05
    // becomes 07:12:25.
    When utc = addSeconds(demo.times[i], 20 - utcOffsetMinutes * 60LL);
    // Whole multiples of 4 s so the older logger format keeps the same seconds.
    utc.second -= utc.second % 4;
    // Each point moves 0.00011 degrees north and 0.00017 degrees east of the previous one.
    track.push_back({utc, {lat + 0.00011 * static_cast<double>(i), lon + 0.00017 * static_cast<double>(i)}});
  }
  return track;
}

// ---------------------------------------------------------------- files

namespace {
// Writes to path + ".tmp" and renames it over path only after the whole write and the close
// succeeded, so the target changes only through the rename; on any failure the temporary file is
// removed.
bool writeBytes(const std::string& path, const void* data, size_t n) {
  std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  // The close is checked too, since buffered data is written out then and can fail there.
  ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(temp.c_str());
  return ok;
}
}  // namespace

// Text is written byte for byte in binary mode, with no line-ending conversion.
bool writeFile(const std::string& path, const Bytes& bytes) { return writeBytes(path, bytes.data(), bytes.size()); }
bool writeFile(const std::string& path, const std::string& text) { return writeBytes(path, text.data(), text.size()); }

}  // namespace vxsamples
