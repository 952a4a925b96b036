#pragma once
// The instrument's memory image and the parser that walks its records.
//
// A record is a one-byte ID and a body whose length the ID fixes or a length field gives.
// The parser reports every record through the closures of a TVxDataEvent, in image order.
#include <functional>

#include "records/kwGPSCoordinate.h"
#include "formulas/kwProtocol.h"
#include "core/kwStream.h"
#include "records/kwVxTime.h"

namespace verdanix {

class TVxDataEvent : public virtual kw::TBase {
public:
  TVxDataEvent() = default;
  ~TVxDataEvent() override = default;

  // Each closure is called only when it is set. Pointers handed to a closure are valid only
  // during the call.
  std::function<void()> onBegin;
  std::function<void(const TVerdanixTime*)> onTime;                       // 1
  std::function<void(int value1, int value2)> onFo;                       // 3, 10
  std::function<void(int value1, int value2)> onFt;                       // 4, 11
  std::function<void(int v1, int v2, int v3, int v4)> onQY;               // 2, 12
  std::function<void(TProtocol*)> onMeasure;                              // 7
  std::function<void(int id, const unsigned char* bytes, int count)> onData;  // 8, 13, 130-140
  std::function<void(int value1, int value2)> onPRI;                      // 16
  std::function<void(int value1, int value2)> onNDVI;                     // 17
  std::function<void(int v1, int v2, int v3, int v4)> on4LED;             // 19
  std::function<void(int id, int v1, int v2, int v3)> onOD;               // 32, 33
  std::function<void(int key, float ndgi)> onN;                           // 18
  std::function<void(int id, float value)> onFloat;                       // 20, 48-52
  std::function<void(int id, int byte1, int byte2, int value)> onPAR;     // 64, 65, 66
  std::function<void(int id, int byte1, int byte2, int byte3, int value)> onZOLI;  // 21, 22
  std::function<void(int riskClass, int v1, int v2, int v3)> onRZI;       // 23
  std::function<void(const TGPSCoordinate* longitude, const TGPSCoordinate* latitude)> onGPS;  // 80
  std::function<void(unsigned char kind, unsigned short wavelength, unsigned char percent,
                     float intensity)> onLight;                           // 96
  std::function<void()> onEnd;
  // How far the walk is: called at each time record, before onTime, with the record's
  // position in the image and the image's length (for a progress display).
  std::function<void(int position, int length)> onProgress;
};

class TVxData : public kw::TStorable {
public:
  // Takes over a block of `length` bytes from the C heap (malloc); null and 0 give an empty
  // image.
  TVxData(unsigned char* image = nullptr, int length = 0);
  TVxData(const TVxData&) = delete;
  TVxData& operator=(const TVxData&) = delete;
  ~TVxData() override;

  // Stored form: int32 length, then the bytes of the image.
  void save(kw::TStream* stream) override;
  // Reads the stored form; the length is checked against the rest of the stream before
  // anything is allocated, and the old image stays when reading fails.
  void load(kw::TStream* stream) override;
  // Appends the image of another record (any TVxData); false and nothing changed otherwise.
  virtual bool append(kw::TBase* other);
  // Walks the image and calls the closures. Throws on an unknown record ID (after writing the
  // image to "error-data.bin" in the private folder). A record cut off by the end of the
  // image is logged and ends the walk, which then ends normally.
  virtual void parseData(TVxDataEvent& event);

  // A copy of n bytes in a fresh block of the C heap (null for n <= 0), for the constructor.
  static unsigned char* copyImage(const void* bytes, int n);
  // The whole length of the record with this ID, or 0 for an unknown ID; records with a length
  // field give the length of their fixed part (7: 13, 8 and 13: 3).
  static int recordLength(int id);

  unsigned char* image = nullptr;
  int length = 0;
  bool modified = false;
};

}  // namespace verdanix
