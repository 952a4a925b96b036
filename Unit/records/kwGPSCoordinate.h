#pragma once
// One GPS coordinate, as the instrument's GPS records and the GPS tracks hold it.

namespace verdanix {

struct TGPSCoordinate {
  int degrees = 0;         // whole degrees, not negative
  double minutes = 0.0;    // minutes with their fraction
  char hemisphere = ' ';   // 'N'/'S' for a latitude, 'E'/'W' for a longitude; ' ' when unset
};

// A packed coordinate of four bytes c1 c2 c3 c4 (GPS records of the memory image and the GPS
// logger's files): degrees = c4; minutes = (c3 & 0x7F) + (c2 * 100 + c1) * 0.0001; bit 7 of
// c3 selects the second hemisphere letter ('W' for a longitude, 'S' for a latitude).
inline TGPSCoordinate unpackCoordinate(const unsigned char* c, bool longitude) {
  TGPSCoordinate r;
  r.degrees = c[3];
  r.minutes = (c[2] & 0x7F) + (c[1] * 100 + c[0]) * 0.0001;
  bool set = (c[2] & 0x80) != 0;
  r.hemisphere = longitude ? (set ? 'W' : 'E') : (set ? 'S' : 'N');
  return r;
}

}  // namespace verdanix
