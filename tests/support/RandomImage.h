#pragma once
// Memory images for download tests: random readings that the record parser takes.
#include <random>

#include "vxSamples.h"

namespace vxtest {

// An image of `bytes` bytes (a multiple of 5) whose readings and times come from the seed:
// measurements of a time, an Fo and an Ft record, topped up with time records.
inline vxsamples::Bytes randomImage(unsigned seed, int bytes) {
  std::mt19937 rng(seed);
  vxsamples::ImageWriter w;
  vxsamples::When when{2024, 5, 17, 14, 30, 0};
  int measurements = bytes / 15, times = (bytes % 15) / 5;
  for (int i = 0; i < measurements; ++i)
    w.time(vxsamples::addSeconds(when, 60 * i + int(rng() % 60)))
        .fo16(int(rng() % 65536), int(1 + rng() % 65535))
        .ft16(int(rng() % 65536), int(1 + rng() % 65535));
  for (int i = 0; i < times; ++i) w.time(vxsamples::addSeconds(when, 60 * measurements + i));
  return w.bytes();
}

// The checksum the instrument sends after `length` bytes from `start`.
inline unsigned char blockChecksum(const vxsamples::Bytes& image, int start, int length) {
  unsigned sum = 0;
  for (int i = start; i < start + length; ++i) sum += image[size_t(i)];
  return static_cast<unsigned char>((256 - sum % 256) % 256);
}

// Changes one reading byte of [start, start + length) so that the block's checksum is 0.
inline void zeroChecksum(vxsamples::Bytes& image, int start, int length) {
  // Bytes 6 to 9 of a 15-byte measurement belong to its Fo reading: any value parses.
  int at = start;
  while (at % 15 < 6 || at % 15 > 9) ++at;
  unsigned char c = blockChecksum(image, start, length);
  image[size_t(at)] = static_cast<unsigned char>(image[size_t(at)] + c);
}

}  // namespace vxtest
