/*
 * Reads GPS track points from binary logger files or GPX files and keeps them in a list ordered by
 * time, with nearest-time lookup and stream save and load. loadFile identifies the format and
 * takes the clock's current UTC offset in whole hours. The reader then parses UTC fields, shifts
 * them to local time with shiftHours and packs them with packLocal, skipping points that do not
 * fit the device time. Points gathered even by a failing read are merged with addAll, which, like
 * add, keeps points_ sorted by secondsSince2000. nearestIndex and findNear depend on that order,
 * and load refuses a stream that breaks it.
 */
#include "kwGPS.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>

#include "kwUtils.h"
#include "kwXml.h"
#include "vxClock.h"

namespace verdanix {

namespace {

struct TFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Shifts a UTC date-time by whole hours; a date-time that is not valid throws
// DateConversionError.
TFields shiftHours(const TFields& utc, int hours) {
  // The calendar of date-times runs from the year 1 to 9999.
  if (utc.year < 1 || utc.year > 9999) {
    kw::logPrint("GPS time of the year %d is no date-time\n", utc.year);
    throw DateConversionError("GPS time outside the years 1 to 9999");
  }
  encodeDateTime(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);
  vx::TDateTimeFields f{utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second};
  // Going through seconds lets the fields roll over: 23:00 plus 2 hours gives 01:00 of the next
  // day, and a negative offset can step back a day, month or year.
  f = vx::fromSeconds(vx::toSeconds(f) + std::int64_t(hours) * 3600);
  return {f.year, f.month, f.day, f.hour, f.minute, f.second};
}

// Packs a local date-time; false (logged) when its year does not fit the device time.
bool packLocal(const TFields& t, TVerdanixTime& out) {
  if (packDeviceTime(t.year, t.month, t.day, t.hour, t.minute, t.second, out)) return true;
  kw::logPrint("GPS point of the year %d skipped: device times hold the years 2000 to 2063\n", t.year);
  return false;
}

void logAfter(const TFields& t) {
  kw::logPrint("after: rok:%d  mes:%d  den:%d  hod:%d  min:%d  sec:%d\n", t.year, t.month, t.day,
               t.hour, t.minute, t.second);
}

// A coordinate from decimal degrees: 'N' (or 'E') only for positive values.
TGPSCoordinate fromDegrees(float value, char positive, char negative) {
  TGPSCoordinate c;
  // Zero takes the negative letter. Example: -12.5 gives 'S', 12 degrees and 30.0 minutes.
  c.hemisphere = value > 0 ? positive : negative;
  float a = std::fabs(value);
  c.degrees = static_cast<int>(a);
  c.minutes = (a - static_cast<float>(c.degrees)) * 60.0f;
  return c;
}

bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

TGPSData::~TGPSData() = default;

int localOffsetHours() {
  // Integer division drops a fractional hour toward zero: 19800 s (5.5 h) gives 5, and -19800 s
  // gives -5.
  return static_cast<int>(vx::currentClock().utcOffsetSeconds() / 3600);
}

// Accepts exactly six digit runs separated by - - T : : and closed by Z, with blanks only before
// and after; anything else throws through kw::throwError. Values are not range-checked here, so a
// month of 13 passes and is left to shiftHours.
void parseUtcText(const std::string& text, int& year, int& month, int& day, int& hour,
                  int& minute, int& second) {
  static const char separators[6] = {'-', '-', 'T', ':', ':', 'Z'};
  int values[6] = {0, 0, 0, 0, 0, 0};
  size_t p = 0, n = text.size();
  while (p < n && isBlank(text[p])) ++p;
  for (int i = 0; i < 6; ++i) {
    if (p >= n || !isDigitChar(text[p])) kw::throwError("string UTC -> TVerdanixTime");
    long long v = 0;
    for (; p < n && isDigitChar(text[p]); ++p)
      if (v < INT_MAX) v = std::min<long long>(v * 10 + (text[p] - '0'), INT_MAX);
    values[i] = static_cast<int>(v);
    if (p >= n || text[p] != separators[i]) kw::throwError("string UTC -> TVerdanixTime");
    ++p;
  }
  while (p < n && isBlank(text[p])) ++p;
  if (p != n) kw::throwError("string UTC -> TVerdanixTime");
  year = values[0];
  month = values[1];
  day = values[2];
  hour = values[3];
  minute = values[4];
  second = values[5];
}

// Binary search over points_, which must be sorted by time; an empty list gives -1. It narrows
// [lo, hi] to one or two points and picks the closer one, the earlier on a tie. Points at 10 s and
// 20 s with t = 15 s give the one at 10 s, and a time outside the list gives the nearer end point.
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
  // The append path takes points arriving in time order without a search; an equal time falls
  // through to lower_bound.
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
  // Reversing before the stable sort puts later incoming points of one time first, as repeated add
  // would. Incoming A and B of time 5, with C of time 5 already held, give B, A, C.
  for (auto it = incoming.rbegin(); it != incoming.rend(); ++it)
    fresh.emplace_back(secondsSince2000(it->time), &*it);  // checks every time before a change
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DATA> out;
  out.reserve(points_.size() + fresh.size());
  size_t i = 0, j = 0;
  while (i < fresh.size() && j < points_.size()) {
    // <= places a fresh point before held points of the same time.
    if (fresh[i].first <= secondsSince2000(points_[j].time)) out.push_back(*fresh[i++].second);
    else out.push_back(points_[j++]);
  }
  for (; i < fresh.size(); ++i) out.push_back(*fresh[i].second);
  for (; j < points_.size(); ++j) out.push_back(points_[j]);
  points_.swap(out);
}

void TGPSData::merge(const TGPSData& other) {
  if (&other == this) {
    // A self-merge hands addAll a copy rather than points_, which addAll swaps out; every point
    // then appears twice.
    const std::vector<DATA> copy = points_;
    addAll(copy);
    return;
  }
  addAll(other.points_);
}

void TGPSData::assign(kw::TBase* source) {
  // Returning before clear keeps a self-assign from emptying its own source. A null source leaves
  // the list empty, and a source of another class throws after the list is already cleared.
  if (source == this) return;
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
  // The test is strict: a point exactly seconds away gives nullptr, and so does every point when
  // seconds is 0.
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
  // The two id headers return with the stream left after them, so readLogger starts at the next
  // 16-byte record; every other outcome rewinds to 0 first.
  if (got == 16 && id == "EverMore") return ftLogger;
  if (got == 16 && id == "EverMoreV1.01") return ftLoggerV101;
  stream->seek(0, 0);
  // A UTF-8 byte-order mark may stand before the XML declaration.
  int bom = got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
  if (got >= bom + 5 && std::memcmp(head + bom, "<?xml", 5) == 0) return ftGPX;
  if (got >= 4) {
    // A file without a header counts as a logger log when bits 24 to 30 of its first word, read as
    // readLogger reads the year, give 2009 to 2099.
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
    // The offset is read once per file, so all its points shift by the same hours.
    int offset = localOffsetHours();
    if (type == ftLogger || type == ftLoggerV101) ok = readLogger(stream, type, offset, read);
    else if (type == ftGPX) ok = readGPX(stream, offset, read);
  } catch (const std::exception& e) {
    kw::logPrint("GPS file not read: %s\n", e.what());
    ok = false;
  }
  addAll(read);  // the points read before a failure stay
  return ok;
}

bool TGPSData::readLogger(kw::TStream* stream, FileType type, int offsetHours,
                          std::vector<DATA>& read) {
  int index = 0;
  unsigned char record[16];
  // Reads 16-byte records until end of stream, a short record or a first word of all ones. The
  // first word holds the UTC fields, and the longitude and latitude follow at offsets 4 and 8.
  while (!stream->eof()) {
    int got = stream->read(record, sizeof record);
    if (got < static_cast<int>(sizeof record)) {
      kw::logPrint("GPS log ends with %d bytes of a cut record, ignored\n", got < 0 ? 0 : got);
      break;
    }
    std::uint32_t w = kw::loadLE32(record);
    if (w == 0xFFFFFFFFu) break;
    // index counts every record read, also those later skipped, so log lines keep their record
    // number.
    ++index;
    TFields utc;
    // This layout stores seconds in 4 bits counted in steps of 4, so a low nibble of 5 gives 20 s
    // and values reach 60. The other layout keeps 6 bits of plain seconds and a 6-bit year.
    if (type == ftLogger) {
      utc.year = static_cast<int>((w >> 24) & 0x7F);
      utc.month = static_cast<int>((w >> 20) & 0x0F);
      utc.day = static_cast<int>((w >> 15) & 0x1F);
      utc.hour = static_cast<int>((w >> 10) & 0x1F);
      utc.minute = static_cast<int>((w >> 4) & 0x3F);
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
    // A field combination that is no date-time throws here, which ends the whole read in loadFile
    // while earlier points are kept.
    TFields local = shiftHours(utc, offsetHours);
    if (type == ftLoggerV101) logAfter(local);
    DATA point;
    if (!packLocal(local, point.time)) continue;
    point.longitude = unpackCoordinate(record + 4, true);
    point.latitude = unpackCoordinate(record + 8, false);
    read.push_back(point);
  }
  return true;
}

bool TGPSData::readGPX(kw::TStream* stream, int offsetHours, std::vector<DATA>& read) {
  kw::TXmlTree tree;
  tree.load(stream);
  kw::TXmlNode* gpx = tree["gpx"];
  for (int i = 0; i < gpx->count(); ++i) {
    kw::TXmlNode* trk = (*gpx)[i];
    if (trk->name != "trk") continue;
    for (int j = 0; j < trk->count(); ++j) {
      kw::TXmlNode* seg = (*trk)[j];
      if (seg->name != "trkseg") continue;
      for (int k = 0; k < seg->count(); ++k) {
        kw::TXmlNode* pt = (*seg)[k];
        if (pt->name != "trkpt") continue;
        const std::string& timeText = (*pt)["time"]->text;
        TFields utc;
        parseUtcText(timeText, utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second);
        float lat = static_cast<float>(pt->attributes["lat"]->asDouble());
        float lon = static_cast<float>(pt->attributes["lon"]->asDouble());
        // A bad position ends the read with false; points already gathered stay in read for
        // loadFile to keep.
        if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0f ||
            std::fabs(lon) > 180.0f) {
          kw::logPrint("GPX point with a bad position (lat \"%s\", lon \"%s\"): reading ends\n",
                       pt->attributes["lat"]->value.c_str(), pt->attributes["lon"]->value.c_str());
          return false;
        }
        kw::logPrint("before:%s\n", timeText.c_str());
        TFields local = shiftHours(utc, offsetHours);
        logAfter(local);
        DATA point;
        if (!packLocal(local, point.time)) continue;
        point.latitude = fromDegrees(lat, 'N', 'S');
        point.longitude = fromDegrees(lon, 'E', 'W');
        read.push_back(point);
      }
    }
  }
  return true;
}

// Layout: a count, then per point the two time words followed by latitude and longitude, each as
// degrees, minutes and hemisphere; load reads the same order.
void TGPSData::save(kw::TStream* stream) {
  *stream << count();
  for (const auto& p : points_) {
    stream->writeWord(p.time.word0).writeWord(p.time.word1);
    for (const TGPSCoordinate* c : {&p.latitude, &p.longitude})
      *stream << c->degrees << c->minutes << c->hemisphere;
  }
}

void TGPSData::load(kw::TStream* stream) {
  const int n = stream->readCount(kStoredPointSize);
  std::vector<DATA> points(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    DATA& p = points[size_t(i)];
    stream->readWord(p.time.word0).readWord(p.time.word1);
    for (TGPSCoordinate* c : {&p.latitude, &p.longitude}) *stream >> c->degrees >> c->minutes >> c->hemisphere;
    // Every point is checked for a valid date-time and for time order before points_ is touched,
    // so a throw leaves the held points unchanged; equal times pass.
    if (!vx::isValidDateTime({p.time.year(), p.time.month(), p.time.day(), p.time.hour(),
                              p.time.minute(), p.time.second()}))
      kw::throwError("TGPSData::load -> point %d has no valid time", i);
    if (i > 0 && p.time < points[size_t(i - 1)].time)
      kw::throwError("TGPSData::load -> point %d is out of time order", i);
  }
  points_.swap(points);
}

}  // namespace verdanix
