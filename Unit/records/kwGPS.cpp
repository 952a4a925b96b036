/*
 * Turns GPS track files into time-ordered track points and keeps them ordered. loadFile asks
 * detectFileType for the kind of file, then readLogger or readGPX fill a list of points with their
 * times shifted from UTC to local time. addAll merges that list into points_ in one pass. Every
 * point's time goes through secondsSince2000, which is used both for ordering and for
 * nearestIndex's binary search. save and load write and read the points in their stored form, and
 * load checks each point before it replaces the track.
 */
#include "records/kwGPS.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/kwUtils.h"
#include "core/kwXml.h"
#include "vxClock.h"

namespace verdanix {

namespace {

struct TFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The calendar of date-times runs from the year 1 to 9999.
bool inCalendarYears(int year) { return year >= 1 && year <= 9999; }

// Shifts a date-time by minutes; a date-time that is not valid throws DateConversionError.
TFields shiftMinutes(const TFields& t, int minutes) {
  // The year is checked before any conversion, so a bad year gives a logged, named error rather
  // than whatever the conversion of such a year would do.
  if (!inCalendarYears(t.year)) {
    kw::logPrint("GPS time of the year %d is no date-time\n", t.year);
    throw DateConversionError("GPS time outside the years 1 to 9999");
  }
  encodeDateTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  vx::TDateTimeFields f{t.year, t.month, t.day, t.hour, t.minute, t.second};
  // The shift goes through whole seconds, so it carries across midnight and month ends: 23:30 on
  // 31 December shifted by +60 gives 00:30 on 1 January of the next year.
  f = vx::fromSeconds(vx::toSeconds(f) + std::int64_t(minutes) * 60);
  return {f.year, f.month, f.day, f.hour, f.minute, f.second};
}

// Packs a local date-time; false when its year does not fit the device time.
bool packLocal(const TFields& t, TVerdanixTime& out) {
  return packDeviceTime(t.year, t.month, t.day, t.hour, t.minute, t.second, out);
}

void logOutsideYears(int year) {
  kw::logPrint("GPS point of the year %d skipped: device times hold the years 2000 to 2063\n", year);
}

void logAfter(const TFields& t) {
  kw::logPrint("after: rok:%d  mes:%d  den:%d  hod:%d  min:%d  sec:%d\n", t.year, t.month, t.day,
               t.hour, t.minute, t.second);
}

// A coordinate from decimal degrees: 'N' (or 'E') only for positive values.
TGPSCoordinate fromDegrees(float value, char positive, char negative) {
  TGPSCoordinate c;
  // Zero counts as negative, so 0.0 gets the 'S' or 'W' hemisphere. For example, -12.5 gives 'S'
  // with 12 degrees and 30 minutes.
  c.hemisphere = value > 0 ? positive : negative;
  float a = std::fabs(value);
  c.degrees = static_cast<int>(a);
  c.minutes = (a - static_cast<float>(c.degrees)) * 60.0f;
  return c;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// How far into a file the first element of a GPX document is looked for.
constexpr int kGpxProbeBytes = 64 * 1024;

// True when the first element of the stream's text is "gpx": before it only a UTF-8
// byte-order mark, the declaration (or another processing instruction), comments and blanks.
bool startsWithGpxElement(kw::TStream* stream) {
  // At most 64 KiB are read. A prolog longer than that, or a comment or processing instruction
  // left unclosed within it, makes the file not GPX.
  std::string head(kGpxProbeBytes, '\0');
  int got = stream->read(head.data(), kGpxProbeBytes);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  size_t p = head.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (;;) {
    while (p < head.size() && isBlank(head[p])) ++p;
    const char* close = head.compare(p, 2, "<?") == 0 ? "?>" : head.compare(p, 4, "<!--") == 0 ? "-->" : nullptr;
    if (!close) break;
    size_t end = head.find(close, p + 2);
    if (end == std::string::npos) return false;
    p = end + std::strlen(close);
  }
  if (head.compare(p, 4, "<gpx") != 0) return false;
  // The character after "<gpx" must be in the buffer and must end the name, so "<gpxfoo" is
  // rejected.
  if (p + 4 >= head.size()) return false;
  const char next = head[p + 4];
  return isBlank(next) || next == '>' || next == '/';
}

}  // namespace

TGPSData::~TGPSData() = default;

int localOffsetMinutes() {
  // Rounded to the minute: offsets in use are whole minutes.
  return static_cast<int>(std::llround(static_cast<double>(vx::currentClock().utcOffsetSeconds()) / 60.0));
}

namespace {

// Reads a run of decimal digits at p (at least one); a value too large for an int becomes
// INT_MAX.
bool readNumber(const std::string& text, size_t& p, int& value) {
  if (p >= text.size() || !isDigitChar(text[p])) return false;
  long long v = 0;
  for (; p < text.size() && isDigitChar(text[p]); ++p)
    if (v < INT_MAX) v = std::min<long long>(v * 10 + (text[p] - '0'), INT_MAX);
  value = static_cast<int>(v);
  return true;
}

bool expect(const std::string& text, size_t& p, char c) {
  if (p >= text.size() || text[p] != c) return false;
  ++p;
  return true;
}

[[noreturn]] void badUtcText() { kw::throwError("string UTC -> TVerdanixTime"); }

}  // namespace

void parseUtcText(const std::string& text, int& year, int& month, int& day, int& hour,
                  int& minute, int& second, int& offsetMinutes) {
  static const char separators[5] = {'-', '-', 'T', ':', ':'};
  int values[6] = {0, 0, 0, 0, 0, 0};
  size_t p = 0;
  const size_t n = text.size();
  while (p < n && isBlank(text[p])) ++p;
  // Each of the first five numbers must be followed by its separator, and the sixth by nothing
  // fixed. So "2024-05-01T10:20:30" fills all six values.
  for (int i = 0; i < 6; ++i) {
    if (!readNumber(text, p, values[i])) badUtcText();
    if (i < 5 && !expect(text, p, separators[i])) badUtcText();
  }
  // A fraction of a second is dropped: track times have a resolution of one second.
  if (p < n && text[p] == '.') {
    int ignored = 0;
    ++p;
    if (!readNumber(text, p, ignored)) badUtcText();
  }
  int offset = 0;
  if (p < n && (text[p] == '+' || text[p] == '-')) {
    const int sign = text[p] == '-' ? -1 : 1;
    ++p;
    int h = 0, m = 0;
    if (!readNumber(text, p, h) || !expect(text, p, ':') || !readNumber(text, p, m)) badUtcText();
    if (h > 23 || m > 59) badUtcText();
    offset = sign * (h * 60 + m);
  } else if (p < n && !isBlank(text[p]) && !expect(text, p, 'Z')) {
    badUtcText();
  }
  // No zone at all: a GPX time is UTC.
  while (p < n && isBlank(text[p])) ++p;
  // Only blanks may follow the zone. "2024-05-01T10:20:30+02:00 x" throws after the blanks are
  // skipped.
  if (p != n) badUtcText();
  year = values[0];
  month = values[1];
  day = values[2];
  hour = values[3];
  minute = values[4];
  second = values[5];
  offsetMinutes = offset;
}

// The search keeps the target between points lo and hi and narrows them until they are adjacent.
// For points at 0, 10 and 20 s and a target of 14 s: mid is 1, so lo becomes 1; then toLo is 4 and
// toHi is 6, giving index 1. An equal distance returns lo, the earlier point.
int TGPSData::nearestIndex(const TVerdanixTime& time) const {
  int lo = 0, hi = count() - 1;
  if (hi < 0) return -1;
  const int t = secondsSince2000(time);
  for (;;) {
    if (lo == hi) return lo;
    if (hi == lo + 1) {
      int toLo = t - secondsSince2000(points_[size_t(lo)].time);
      int toHi = secondsSince2000(points_[size_t(hi)].time) - t;
      return toLo > toHi ? hi : lo;
    }
    int mid = (lo + hi) / 2;
    int m = secondsSince2000(points_[size_t(mid)].time);
    if (t < m) hi = mid;
    else if (t > m) lo = mid;
    else return mid;
  }
}

void TGPSData::add(const DATA& point) {
  const int t = secondsSince2000(point.time);  // a time that is no date-time never enters
  // A point later than the last one is appended without a search, which is the common case while
  // reading a track in order.
  if (points_.empty() || t > secondsSince2000(points_.back().time)) {
    points_.push_back(point);
    return;
  }
  // Before the first point of the same or a later time.
  auto at = std::lower_bound(points_.begin(), points_.end(), t, [](const DATA& p, int key) {
    return secondsSince2000(p.time) < key;
  });
  points_.insert(at, point);
}

// Adds many points at once with the outcome of adding them one by one in the given order
// (a point goes before every point of its time already there), in n log n instead of n².
void TGPSData::addAll(const std::vector<DATA>& incoming) {
  if (incoming.empty()) return;
  std::vector<std::pair<int, const DATA*>> fresh;
  fresh.reserve(incoming.size());
  // Adding the points in reverse order and then sorting stably puts later incoming points of one
  // time first. For A then B at time t, add gives [B, A], and so does this.
  for (auto it = incoming.rbegin(); it != incoming.rend(); ++it)
    fresh.emplace_back(secondsSince2000(it->time), &*it);  // checks every time before a change
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DATA> out;
  out.reserve(points_.size() + fresh.size());
  size_t i = 0, j = 0;
  while (i < fresh.size() && j < points_.size()) {
    // `<=` puts an incoming point before existing points of the same time, as add would.
    if (fresh[i].first <= secondsSince2000(points_[j].time)) out.push_back(*fresh[i++].second);
    else out.push_back(points_[j++]);
  }
  for (; i < fresh.size(); ++i) out.push_back(*fresh[i].second);
  for (; j < points_.size(); ++j) out.push_back(points_[j]);
  points_.swap(out);
}

void TGPSData::merge(const TGPSData& other) {
  // A track merged into itself adds a copy of its current points, so each point appears twice.
  if (&other == this) {
    const std::vector<DATA> copy = points_;
    addAll(copy);
    return;
  }
  addAll(other.points_);
}

void TGPSData::assign(kw::TBase* source) {
  if (source == this) return;
  // The track is emptied before the class is checked, so a source of the wrong class throws and
  // leaves the track empty.
  clear();
  if (!source) return;
  auto* other = dynamic_cast<TGPSData*>(source);
  if (!other) kw::throwError("TGPSData::assign -> expected TGPSData got %s", source->className().c_str());
  merge(*other);
}

const TGPSData::DATA* TGPSData::findNear(const TVerdanixTime& time, int seconds) const {
  int i = nearestIndex(time);
  if (i < 0) return nullptr;
  long long d = static_cast<long long>(secondsSince2000(points_[size_t(i)].time)) - secondsSince2000(time);
  if (d < 0) d = -d;
  // The limit is strict: with seconds = 60, a point exactly 60 s away gives null.
  return d < seconds ? &points_[size_t(i)] : nullptr;
}

TGPSData::FileType TGPSData::detectFileType(kw::TStream* stream) {
  stream->seek(0, 0);
  unsigned char head[16];
  int got = stream->read(head, sizeof head);
  if (got < 0) got = 0;
  std::string id;
  for (int i = 0; i < got && head[i]; ++i) id += static_cast<char>(head[i]);
  kw::logPrint("file id is \"%s\"\n", id.c_str());
  // Both header checks need all 16 bytes. When one matches, the stream is left after the header,
  // where the log records begin.
  if (got == 16 && id == "EverMore") return ftLogger;
  if (got == 16 && id == "EverMoreV1.01") return ftLoggerV101;
  stream->seek(0, 0);
  const bool gpx = startsWithGpxElement(stream);
  stream->seek(0, 0);
  if (gpx) return ftGPX;
  if (got >= 4) {
    // With no header, the top 7 bits of the first word are read as a year since 2000. A value of
    // 24, for example, gives 2024, which is inside 2009 to 2099, so the file is taken as a log
    // starting at offset 0.
    int year = static_cast<int>((kw::loadLE32(head) >> 24) & 0x7F) + 2000;
    if (year >= 2009 && year <= 2099) return ftLogger;
  }
  return ftUnknown;
}

bool TGPSData::loadFile(kw::TStream* stream) {
  std::vector<DATA> read;
  bool ok = false;
  try {
    FileType type = detectFileType(stream);
    // The offset is read once, so every point of one file gets the same shift.
    int offset = localOffsetMinutes();
    if (type == ftLogger || type == ftLoggerV101) ok = readLogger(stream, type, offset, read);
    else if (type == ftGPX) ok = readGPX(stream, offset, read);
  } catch (const std::exception& e) {
    kw::logPrint("GPS file not read: %s\n", e.what());
    ok = false;
  }
  // This runs after an exception too, so points that readLogger or readGPX pushed before the
  // failure are merged.
  addAll(read);  // the points read before a failure stay
  return ok;
}

bool TGPSData::readLogger(kw::TStream* stream, FileType type, int offsetMinutes,
                          std::vector<DATA>& read) {
  int index = 0;
  unsigned char record[16];
  while (!stream->eof()) {
    int got = stream->read(record, sizeof record);
    // A partial last record ends the reading but does not fail it. readLogger returns false only
    // by throwing.
    if (got < static_cast<int>(sizeof record)) {
      kw::logPrint("GPS log ends with %d bytes of a cut record, ignored\n", got < 0 ? 0 : got);
      break;
    }
    std::uint32_t w = kw::loadLE32(record);
    // A word of all ones ends the log.
    if (w == 0xFFFFFFFFu) break;
    ++index;
    TFields utc;
    if (type == ftLogger) {
      utc.year = static_cast<int>((w >> 24) & 0x7F);
      utc.month = static_cast<int>((w >> 20) & 0x0F);
      utc.day = static_cast<int>((w >> 15) & 0x1F);
      utc.hour = static_cast<int>((w >> 10) & 0x1F);
      utc.minute = static_cast<int>((w >> 4) & 0x3F);
      // This format has only 4 bits for seconds, so they are stored in steps of 4: a field of 15
      // gives 60 s. shiftMinutes then receives that 60.
      utc.second = static_cast<int>(w & 0x0F) * 4;
    } else {
      utc.year = static_cast<int>((w >> 26) & 0x3F);
      utc.month = static_cast<int>((w >> 22) & 0x0F);
      utc.day = static_cast<int>((w >> 17) & 0x1F);
      utc.hour = static_cast<int>((w >> 12) & 0x1F);
      utc.minute = static_cast<int>((w >> 6) & 0x3F);
      utc.second = static_cast<int>(w & 0x3F);
    }
    utc.year += 2000;
    kw::logPrint("index:%d  rok:%d  mes:%d  den:%d  hod:%d  min:%d  sec:%d\n", index, utc.year,
                 utc.month, utc.day, utc.hour, utc.minute, utc.second);
    kw::logPrint("%8x\n", static_cast<unsigned>(w));
    TFields local = shiftMinutes(utc, offsetMinutes);
    if (type == ftLoggerV101) logAfter(local);
    DATA point;
    // A point whose local year falls outside what a device time holds is skipped, and reading goes
    // on.
    if (!packLocal(local, point.time)) {
      logOutsideYears(local.year);
      continue;
    }
    point.longitude = unpackCoordinate(record + 4, true);
    point.latitude = unpackCoordinate(record + 8, false);
    read.push_back(point);
  }
  return true;
}

bool TGPSData::readGPX(kw::TStream* stream, int offsetMinutes, std::vector<DATA>& read) {
  kw::TXmlTree tree;
  tree.load(stream);
  kw::TXmlNode* gpx = tree["gpx"];
  int seen = 0, untimed = 0, outsideYears = 0;
  // The points skipped are logged once, also when a bad point ends the reading.
  struct TSkipLog {
    const int& untimed;
    const int& outsideYears;
    ~TSkipLog() {
      if (untimed > 0) kw::logPrint("GPX: %d track points without a time skipped\n", untimed);
      if (outsideYears > 0)
        kw::logPrint("GPX: %d track points skipped: device times hold the years 2000 to 2063\n",
                     outsideYears);
    }
  } skipLog{untimed, outsideYears};
  for (int i = 0; i < gpx->count(); ++i) {
    kw::TXmlNode* trk = (*gpx)[i];
    if (trk->name != "trk") continue;
    for (int j = 0; j < trk->count(); ++j) {
      kw::TXmlNode* seg = (*trk)[j];
      if (seg->name != "trkseg") continue;
      for (int k = 0; k < seg->count(); ++k) {
        kw::TXmlNode* pt = (*seg)[k];
        if (pt->name != "trkpt") continue;
        ++seen;
        const int timeIndex = pt->indexOf("time");
        const std::string* timeText = timeIndex >= 0 ? &(*pt)[timeIndex]->text : nullptr;
        // A missing time element and one with only blanks are both counted as untimed and skipped.
        if (!timeText || std::all_of(timeText->begin(), timeText->end(), isBlank)) {
          ++untimed;
          continue;
        }
        TFields written;
        int writtenOffset = 0;
        parseUtcText(*timeText, written.year, written.month, written.day, written.hour,
                     written.minute, written.second, writtenOffset);
        float lat = static_cast<float>(pt->attributes["lat"]->asDouble());
        float lon = static_cast<float>(pt->attributes["lon"]->asDouble());
        // A bad position stops the whole file. The points already in `read` are still added by
        // loadFile.
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0f ||
            std::fabs(lon) > 180.0f) {
          kw::logPrint("GPX point with a bad position (lat \"%s\", lon \"%s\"): reading ends\n",
                       pt->attributes["lat"]->value.c_str(), pt->attributes["lon"]->value.c_str());
          return false;
        }
        kw::logPrint("before:%s\n", timeText->c_str());
        if (!inCalendarYears(written.year)) {
          ++outsideYears;
          continue;
        }
        // The written time less its offset is UTC; the computer's offset makes it local.
        TFields local = shiftMinutes(written, offsetMinutes - writtenOffset);
        logAfter(local);
        DATA point;
        if (!packLocal(local, point.time)) {
          ++outsideYears;
          continue;
        }
        point.latitude = fromDegrees(lat, 'N', 'S');
        point.longitude = fromDegrees(lon, 'E', 'W');
        read.push_back(point);
      }
    }
  }
  // A file with no track points at all succeeds with nothing added. It fails only when points
  // exist and every one was skipped.
  if (seen > 0 && read.empty()) {
    kw::logPrint("GPX file not read: none of its %d track points has a time that can be used\n", seen);
    return false;
  }
  return true;
}

void TGPSData::save(kw::TStream* stream) {
  *stream << count();
  for (const auto& p : points_) {
    stream->writeWord(p.time.word0).writeWord(p.time.word1);
    for (const TGPSCoordinate* c : {&p.latitude, &p.longitude})
      *stream << c->degrees << c->minutes << c->hemisphere;
  }
}

void TGPSData::load(kw::TStream* stream) {
  // readCount is given the size of a stored point, which it uses to judge whether the stream can
  // hold the count.
  const int n = stream->readCount(kStoredPointSize);
  std::vector<DATA> points(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    DATA& p = points[size_t(i)];
    stream->readWord(p.time.word0).readWord(p.time.word1);
    for (TGPSCoordinate* c : {&p.latitude, &p.longitude}) *stream >> c->degrees >> c->minutes >> c->hemisphere;
    // Every point is checked into a local vector first, so a throw leaves points_ untouched.
    if (!vx::isValidDateTime({p.time.year(), p.time.month(), p.time.day(), p.time.hour(),
                              p.time.minute(), p.time.second()}))
      kw::throwError("TGPSData::load -> point %d has no valid time", i);
    // The order check compares device times directly. Equal times are allowed, as add and addAll
    // produce them.
    if (i > 0 && p.time < points[size_t(i - 1)].time)
      kw::throwError("TGPSData::load -> point %d is out of time order", i);
  }
  points_.swap(points);
}

}  // namespace verdanix
