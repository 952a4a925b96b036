#pragma once
// GPS tracks: points of (device time, latitude, longitude) kept in time order, read from the
// GPS logger's files (its own log, with or without a 16-byte header, and GPX), merged,
// searched for the point nearest a measurement and stored inside records.
#include <vector>

#include "core/kwBase.h"
#include "records/kwGPSCoordinate.h"
#include "core/kwStream.h"
#include "records/kwVxTime.h"

namespace verdanix {

class TGPSData : public kw::TStorable, public kw::TPersist {
public:
  struct DATA {
    TVerdanixTime time;
    TGPSCoordinate latitude;
    TGPSCoordinate longitude;
  };

  // Kinds of track file.
  enum FileType { ftUnknown = 0, ftLogger = 1, ftLoggerV101 = 2, ftGPX = 3 };

  // A measurement takes a track point less than this many seconds away from its time.
  static constexpr int kNearSeconds = 60;

  // Bytes of one point in the stored form.
  static constexpr int kStoredPointSize = 30;

  TGPSData() = default;
  TGPSData(const TGPSData&) = default;
  TGPSData& operator=(const TGPSData&) = default;
  ~TGPSData() override;

  // Inserts the point in time order, before every point of the same time. A point whose time
  // is no valid date-time throws (DateConversionError).
  void add(const DATA& point);
  // Adds every point of the other track, as add of each in its order would (a track merged
  // into itself doubles its points).
  void merge(const TGPSData& other);
  // Empties the track, then merges a TGPSData; a null source leaves it empty; another class
  // throws "TGPSData::assign -> expected TGPSData got %s". Assigning a track to itself keeps it.
  void assign(kw::TBase* source) override;
  void clear() { points_.clear(); }

  bool isEmpty() const { return points_.empty(); }
  int count() const { return static_cast<int>(points_.size()); }
  const DATA& operator[](int index) const { return points_.at(static_cast<size_t>(index)); }
  const std::vector<DATA>& points() const { return points_; }

  // Index of the point nearest in time (ties go to the earlier one); -1 for an empty track.
  int nearestIndex(const TVerdanixTime& time) const;
  // The nearest point when it lies less than the given number of seconds away, else null
  // (also for an empty track). The pointer is valid until the track changes.
  const DATA* findNear(const TVerdanixTime& time, int seconds) const;

  // Reads a track file from the stream's start, adding its points with their UTC times shifted
  // to local time. False when the type is unknown or reading failed; points read before a
  // failure stay. GPX track points without a time, or with one outside the years a device
  // time holds, are skipped; a GPX file whose track points are all skipped fails.
  bool loadFile(kw::TStream* stream);
  // Decides the type of a track file and leaves the stream where its points begin: a logger
  // log by its 16-byte header or its first time word, GPX when the first element is "gpx"
  // (after an optional byte-order mark, declaration, comments and blanks).
  static FileType detectFileType(kw::TStream* stream);

  // Stored form: int32 count, then per point word0 and word1 of the time (16 bits each) and
  // latitude and longitude as int32 degrees, double minutes and one hemisphere byte.
  void save(kw::TStream* stream) override;
  // Replaces the track by the stored points. A count the stream cannot hold, a point time
  // that is no valid date-time or points out of time order throw, leaving the track as it was.
  void load(kw::TStream* stream) override;

private:
  bool readLogger(kw::TStream* stream, FileType type, int offsetMinutes, std::vector<DATA>& read);
  bool readGPX(kw::TStream* stream, int offsetMinutes, std::vector<DATA>& read);
  void addAll(const std::vector<DATA>& incoming);

  std::vector<DATA> points_;
};

// The minutes by which the current clock's local time is ahead of UTC, taken from one
// reading of the clock (so the shift stays right when the local and the UTC dates differ).
int localOffsetMinutes();

// A GPX time: "year-month-day" "T" "hour:minute:second", an optional fraction of a second
// ("." and digits, dropped), then "Z", an offset "+hh:mm" / "-hh:mm" (hours 0 to 23,
// minutes 0 to 59) or nothing (a GPX time without a zone is UTC). The numbers are decimal of any length; blanks around the text are
// ignored. Fields too large for an int become INT_MAX, which no calendar accepts.
// `offsetMinutes` is the offset written (east of UTC positive; 0 for "Z" and for none): UTC is the
// written date-time minus it. Anything else throws "string UTC -> TVerdanixTime".
void parseUtcText(const std::string& text, int& year, int& month, int& day, int& hour,
                  int& minute, int& second, int& offsetMinutes);

}  // namespace verdanix
