#pragma once
// The items of the single-value measurements: fluorescence (Fo, Ft, Qy, RZI), reflectance
// indices (PRI, NDVI, the four-LED readings), optical density, N from the calibration table,
// sensor values, GPS positions and light sources.
#include <string>

#include "records/kwGPSCoordinate.h"
#include "records/kwNTable.h"
#include "items/kwTavoData.h"

namespace verdanix {

// ---------------------------------------------------------------- fluorescence

class TFoData : public TTavoItem {
public:
  TFoData(int flash, int backgr) : flash(flash), backgr(backgr) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "Fo"; }

  int flash, backgr;
  int fo = 0;
};

class TFtData : public TTavoItem {
public:
  TFtData(int flash, int backgr) : flash(flash), backgr(backgr) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "Ft"; }

  int flash, backgr;
  int ft = 0;
};

class TQyData : public TTavoItem {
public:
  TQyData(int foFlash, int foBackgr, int fmFlash, int fmBackgr)
      : foFlash(foFlash), foBackgr(foBackgr), fmFlash(fmFlash), fmBackgr(fmBackgr) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // (Fm - Fo) / Fm; 0 when Fm or Fm - Fo is not positive.
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "Qy"; }

  int foFlash, foBackgr, fmFlash, fmBackgr;
  float qy = 0;
};

class TRZIData : public TTavoItem {
public:
  TRZIData(int riskClass, int rzi, int fo, int fm) : riskClass(riskClass), rzi(rzi), fo(fo), fm(fm) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // Fv = Fm - Fo; Qy = Fv / Fm, NaN for Fm 0.
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "RZI"; }
  // "LOW", "HIGH", "FAIL" for classes 1 to 3, else "UNKNOWN".
  std::string riskText() const;

  int riskClass, rzi, fo, fm;
  int fv = 0;
  float qy = 0;
};

// ---------------------------------------------------------------- reflectance and density

class TPRIData : public TTavoItem {
public:
  TPRIData(int led525, int led592) : led525(led525), led592(led592) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // (a - b) / (a + b); NaN when the sum is 0.
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "PRI"; }

  int led525, led592;
  float pri = 0;
};

class TNDVIData : public TTavoItem {
public:
  TNDVIData(int led760, int led635) : led760(led760), led635(led635) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "NDVI"; }

  int led760, led635;
  float ndvi = 0;
};

class T4LedData : public TTavoItem {
public:
  T4LedData(int led565, int led660, int led635, int led760)
      : led565(led565), led660(led660), led635(led635), led760(led760) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "TELRI"; }

  int led565, led660, led635, led760;
};

class TODData : public TTavoItem {
public:
  TODData(int id, int flash, int backg, int level) : id(id), flash(flash), backg(backg), level(level) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // -log10((flash - backg) / level); NaN when the ratio is not positive or level is 0.
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  // "OD 680 nm" (32), "OD 720 nm" (33), else "Error ID".
  std::string getName() override;

  int id, flash, backg, level;
  float od = 0;
};

// N from an NDGI reading with the coefficients of a calibration-table row:
// N = K1 + (K0 - K1) / (1 + (ndgi / K2)^K3).
class TNData : public TTavoItem {
public:
  // The table is borrowed from the record that holds the item and must outlive it.
  TNData(int key, float ndgi, TNTable* table) : key(key), ndgi(ndgi), table(table) {}
  // Without the row of the key (or without a table) only the NDGI line is drawn.
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // Throws "Unknown id for N-Table" without the row; NaN where the formula has no value.
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  // Throws "Unknown id for N-Table" without the row.
  void fillValues(TMapValues& values) override;
  // The row's result name; throws "Unknown id for N-Table" without the row.
  std::string getName() override;

  // The formula for one row's coefficients.
  static float nValue(const float koef[4], float ndgi);

  int key;
  float ndgi;
  TNTable* table;
  float n = 0;

private:
  TNTable::DATA row() const;
  bool hasRow() const;
};

// ---------------------------------------------------------------- sensors, GPS, light

// The one text of a GPS coordinate: decimal degrees with eight decimals, negative for 'W'
// and 'S'.
std::string coordinateToText(const TGPSCoordinate& coordinate);

class TFloatData : public TTavoItem {
public:
  TFloatData(int id, float value) : id(id), value(value) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  // The sensor's name by record ID ("Error ID" for an ID without one).
  std::string getName() override { return sensorName(id); }
  static std::string sensorName(int id);

  int id;
  float value;
};

class TGPSdata : public TTavoItem {
public:
  TGPSdata(const TGPSCoordinate* longitude, const TGPSCoordinate* latitude)
      : longitude(*longitude), latitude(*latitude) {}
  TGPSdata(const TGPSCoordinate& longitude, const TGPSCoordinate& latitude)
      : longitude(longitude), latitude(latitude) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "GPS"; }
  // Latitude, one blank, longitude.
  std::string positionText() const;

  TGPSCoordinate longitude, latitude;
};

// The names of the light-source kinds, by kind.
extern const char* const lightKindNames[3];

class TLightData : public TTavoItem {
public:
  TLightData(unsigned char kind, unsigned short wavelength, unsigned char percent, float intensity)
      : kind(kind), wavelength(wavelength), percent(percent), intensity(intensity) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override { return "Light"; }
  // "FLASH", "SUPER", "ACTINIC"; a kind without a name gives its number.
  std::string kindText() const;

  unsigned char kind;
  unsigned short wavelength;
  unsigned char percent;
  float intensity;
};

}  // namespace verdanix
