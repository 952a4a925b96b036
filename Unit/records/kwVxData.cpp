/*
 * Holds the instrument's memory image as a malloc-owned byte block and walks it record by record.
 * The constructor takes over a block and load reads one. append grows the block with realloc, and
 * save writes the length followed by the bytes. parseData takes each record's length from a table
 * built at compile time, or from a length field for IDs 7, 8 and 13. It decodes big-endian
 * integers and little-endian floats from the body and hands them to the TVxDataEvent closures in
 * image order.
 */
#include "records/kwVxData.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vxPaths.h"

namespace verdanix {

namespace {

// Record lengths by ID, ID byte included; 0 marks an unknown ID. IDs 7, 8 and 13 carry a
// length field and list their fixed part here.
constexpr std::array<unsigned char, 141> makeLengths() {
  // The array is value-initialised, so every ID not set below keeps 0 and counts as unknown; its
  // 141 entries cover IDs 0 to 140.
  std::array<unsigned char, 141> t{};
  t[1] = 5; t[2] = 9; t[3] = 5; t[4] = 5; t[7] = 13; t[8] = 3;
  t[10] = 9; t[11] = 9; t[12] = 17; t[13] = 3;
  t[16] = 5; t[17] = 5; t[18] = 6; t[19] = 9; t[20] = 5;
  t[21] = 8; t[22] = 8; t[23] = 14; t[32] = 13; t[33] = 13;
  for (int id = 48; id <= 52; ++id) t[id] = 5;
  t[64] = 3; t[65] = 5; t[66] = 5; t[80] = 9; t[96] = 9;
  t[130] = 9; t[131] = 5; t[132] = 5; t[138] = 9; t[139] = 9; t[140] = 17;
  return t;
}
constexpr auto kLengths = makeLengths();

// Unsigned big-endian 16-bit value, 0 to 65535: bytes 0x01 0x02 give 258.
int be16(const unsigned char* p) { return p[0] * 256 + p[1]; }
// The bytes are assembled as unsigned, so shifting into the top bit is defined, and the result is
// then read as a signed int32: bytes FF FF FF FE give -2.
int be32(const unsigned char* p) {
  return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
}
// The four bytes are assembled low byte first, and memcpy copies that bit pattern into the float.
float leFloat(const unsigned char* p) {
  uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                  (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// An image is kept only when the pointer is non-null and the length positive. A block given with
// length 0 or less is freed here, because the object then owns nothing.
TVxData::TVxData(unsigned char* image, int length)
    : image(length > 0 ? image : nullptr), length(length > 0 && image ? length : 0) {
  if (image && !this->image) std::free(image);
}

TVxData::~TVxData() { std::free(image); }

// The block comes from malloc, so the constructor's later free matches it; a failed allocation
// throws rather than returning null.
unsigned char* TVxData::copyImage(const void* bytes, int n) {
  if (n <= 0 || !bytes) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (!block) kw::throwError("TVxData -> out of memory for %d bytes", n);
  std::memcpy(block, bytes, static_cast<size_t>(n));
  return block;
}

// IDs past 140 (a byte can reach 255) give 0, the same as an unknown ID inside the table.
int TVxData::recordLength(int id) {
  return id >= 0 && id < static_cast<int>(kLengths.size()) ? kLengths[static_cast<size_t>(id)] : 0;
}

void TVxData::save(kw::TStream* stream) {
  *stream << length;
  if (length > 0) stream->write(image, length);
}

void TVxData::load(kw::TStream* stream) {
  int n = stream->readCount(1);
  unsigned char* block = nullptr;
  if (n > 0) {
    block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (!block) kw::throwError("TVxData::load -> out of memory for %d bytes", n);
    try {
      stream->readExact(block, n);
    } catch (...) {
      std::free(block);
      throw;
    }
  }
  // The old image is swapped out only after the new block was read in full; with n of 0 the record
  // becomes empty.
  std::free(image);
  image = block;
  length = n;
}

bool TVxData::append(kw::TBase* other) {
  auto* source = other ? dynamic_cast<TVxData*>(other) : nullptr;
  if (!source) return false;
  int extra = source->length;
  if (extra > 0) {
    // The check comes before the addition so that length + extra cannot overflow: length
    // 2147483637 with extra 20 throws.
    if (length > INT_MAX - extra) kw::throwError("TVxData::append -> image too large");
    // realloc may move the block. image is replaced only on success, so a failure leaves the old
    // block owned and unchanged.
    auto* grown = static_cast<unsigned char*>(std::realloc(image, static_cast<size_t>(length + extra)));
    if (!grown) kw::throwError("TVxData::append -> out of memory for %d bytes", length + extra);
    image = grown;
    // For a record appended to itself the source bytes are the start of the grown block.
    const unsigned char* from = source == this ? image : source->image;
    std::memcpy(image + length, from, static_cast<size_t>(extra));
    length += extra;
  }
  // Set whenever a TVxData was given, even one with an empty image.
  modified = true;
  return true;
}

void TVxData::parseData(TVxDataEvent& event) {
  kw::logPrint("TVxData::parse()\n");
  if (event.onBegin) event.onBegin();
  // Only numbers the time records in the log.
  int timeCounter = 0;
  int position = 0;
  while (position < length) {
    const unsigned char* p = image + position;
    int id = p[0];
    int left = length - position;  // bytes from the ID to the end of the image
    int size = recordLength(id);
    // Without a known length the start of the next record cannot be found, so an unknown ID ends
    // the walk with an exception.
    if (size == 0) {
      // The dump helps to look into the image later; a folder that cannot take it must not
      // hide the error itself.
      std::string path = vx::tempFolder() + "/error-data.bin";
      try {
        kw::TFStream dump(path, "w");
        dump.write(image, length);
        dump.close();
      } catch (const kw::Exception& ex) {
        kw::logPrint("TVxData::parseData() -> no dump: %s\n", ex.Message().c_str());
      }
      // The position is reported one-based: an unknown ID in the first byte is reported as on 1.
      kw::throwError("TVxData::parseData() -> unknown ID %d on %d", id, position + 1);
    }
    // Records with a length field: the field must lie inside the image before it is read.
    if (size <= left) {
      // ID 7 has 13 fixed bytes: the ID, 10 text bytes and the 16-bit count at bytes 11-12,
      // followed by that many data bytes, so a field of 4 gives 17. IDs 8 and 13 have the ID, the
      // count and the data.
      if (id == 7) size = 13 + be16(p + 11);
      else if (id == 8 || id == 13) size = 3 + be16(p + 1);
    }
    // Checked again after the length field is read, since the field can make the record run past
    // the end. The walk then stops without an exception, and onEnd is still called.
    if (size > left) {
      kw::logPrint("TVxData::parseData() -> record ID %d on %d cut off: %d of %d bytes, walk ends\n",
                   id, position, left, size);
      break;
    }
    switch (id) {
      case 1: {
        kw::logPrint("ID_TIME %d\n", timeCounter);
        ++timeCounter;
        // fromBytes only splits the four body bytes into words, so a time that is no calendar date
        // is passed on unchecked.
        TVerdanixTime t = TVerdanixTime::fromBytes(p + 1);
        if (event.onProgress) event.onProgress(position, length);
        if (event.onTime) event.onTime(&t);
        break;
      }
      case 2:
        if (event.onQY) event.onQY(be16(p + 1), be16(p + 3), be16(p + 5), be16(p + 7));
        break;
      case 3:
        if (event.onFo) event.onFo(be16(p + 1), be16(p + 3));
        break;
      case 4:
        if (event.onFt) event.onFt(be16(p + 1), be16(p + 3));
        break;
      case 7: {
        if (event.onMeasure) {
          // The name is the 10 bytes after the ID, taken by length so that zero bytes stay in it;
          // the data are the size - 13 bytes after the count.
          TProtocol protocol(std::string(reinterpret_cast<const char*>(p + 1), 10), p + 13, size - 13);
          event.onMeasure(&protocol);
        }
        break;
      }
      case 8:
      case 13:
        // Only the payload goes out: count leaves out the ID and the two count bytes.
        if (event.onData) event.onData(id, p + 3, size - 3);
        break;
      case 10:
        if (event.onFo) event.onFo(be32(p + 1), be32(p + 5));
        break;
      case 11:
        if (event.onFt) event.onFt(be32(p + 1), be32(p + 5));
        break;
      case 12:
        if (event.onQY) event.onQY(be32(p + 1), be32(p + 5), be32(p + 9), be32(p + 13));
        break;
      case 16:
        if (event.onPRI) event.onPRI(be16(p + 1), be16(p + 3));
        break;
      case 17:
        if (event.onNDVI) event.onNDVI(be16(p + 1), be16(p + 3));
        break;
      case 18:
        // A key byte at 1 and a float at bytes 2-5, 6 bytes in all.
        if (event.onN) event.onN(p[1], leFloat(p + 2));
        break;
      case 19:
        if (event.on4LED) event.on4LED(be16(p + 1), be16(p + 3), be16(p + 5), be16(p + 7));
        break;
      case 20:
        // A 32-bit integer handed on as a float; above 2^24 the conversion can round, e.g.
        // 16777217 becomes 16777216.
        if (event.onFloat) event.onFloat(20, static_cast<float>(be32(p + 1)));
        break;
      case 21:
      case 22:
        // Both IDs pass the same fields: three single bytes and a 32-bit value at bytes 4-7, 8
        // bytes in all.
        if (event.onZOLI) event.onZOLI(id, p[1], p[2], p[3], be32(p + 4));
        break;
      case 23:
        if (event.onRZI) event.onRZI(p[1], be32(p + 2), be32(p + 6), be32(p + 10));
        break;
      case 32:
      case 33:
        if (event.onOD) event.onOD(id, be32(p + 1), be32(p + 5), be32(p + 9));
        break;
      case 48: case 49: case 50: case 51: case 52:
        if (event.onFloat) event.onFloat(id, leFloat(p + 1));
        break;
      case 64:
        // Record 64 carries only the 16-bit value, and both byte arguments are 0.
        if (event.onPAR) event.onPAR(64, 0, 0, be16(p + 1));
        break;
      case 65:
      case 66:
        // The value comes first in the body (bytes 1-2) and the two single bytes follow it (3 and
        // 4); the closure takes them in the other order.
        if (event.onPAR) event.onPAR(id, p[3], p[4], be16(p + 1));
        break;
      case 80: {
        if (event.onGPS) {
          // Longitude comes from bytes 1-4 and latitude from bytes 5-8; the two calls differ only
          // in the flag.
          TGPSCoordinate longitude = unpackCoordinate(p + 1, true);
          TGPSCoordinate latitude = unpackCoordinate(p + 5, false);
          event.onGPS(&longitude, &latitude);
        }
        break;
      }
      case 96:
        if (event.onLight)
          event.onLight(p[1], static_cast<unsigned short>(be16(p + 2)), p[4], leFloat(p + 5));
        break;
      default:  // 130, 131, 132, 138, 139, 140: raw blocks
        // size - 1 is the table length without the ID, e.g. 16 body bytes for ID 140.
        if (event.onData) event.onData(id, p + 1, size - 1);
        break;
    }
    // Every known ID gives a size of at least 3, so position always advances and the loop ends.
    position += size;
  }
  if (event.onEnd) event.onEnd();
}

}  // namespace verdanix
