#pragma once
// Byte streams (file and memory) and the object stream.
//
// Every number on a stream is little-endian: the typed operations copy values as they lie in
// memory on the little-endian machines the program runs on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/kwBase.h"

namespace kw {

// Little- and big-endian access to byte buffers (memory images, firmware pages).
inline std::uint16_t loadLE16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t loadLE32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t loadBE16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadBE32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline void storeLE16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void storeLE32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

class TStream : public virtual TBase {
public:
  ~TStream() override = default;

  // The six primitive operations.
  virtual int write(const void* data, int n) = 0;
  virtual int read(void* buffer, int n) = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual int seek(int offset, int origin) = 0;
  virtual int size() = 0;
  virtual int position() = 0;
  virtual bool eof() = 0;

  // Typed writes: 1, 4 and 8 bytes as they lie in memory; texts with one zero byte after them.
  TStream& operator<<(char v);
  TStream& operator<<(unsigned char v);
  TStream& operator<<(int v);
  TStream& operator<<(float v);
  TStream& operator<<(double v);
  TStream& operator<<(const std::string& v);
  TStream& operator<<(const char* v);
  TStream& operator<<(bool) = delete;  // no stored form: write a char or an int explicitly

  // Typed reads. A numeric read that finds fewer bytes than it needs throws
  // "TStream::read -> end of stream: %d of %d bytes" and leaves the destination unchanged.
  // A text read ends at its zero byte (consumed, not appended) or at the end of the stream.
  TStream& operator>>(char& v);
  TStream& operator>>(unsigned char& v);
  TStream& operator>>(int& v);
  TStream& operator>>(float& v);
  TStream& operator>>(double& v);
  TStream& operator>>(std::string& v);

  // 16-bit words, little-endian (GPS track times and the like).
  TStream& writeWord(std::uint16_t v);
  TStream& readWord(std::uint16_t& v);

  // Formats with C printf conventions (no length limit) and writes the text without a zero.
  TStream& printf(const char* format, ...) KW_PRINTF(2, 3);

  // Checked reading for stored forms that carry counts.
  // Bytes left between the position and the end (0 when the position lies beyond it).
  int remaining();
  // Reads exactly n bytes or throws (see the typed reads).
  void readExact(void* buffer, int n);
  // Reads an int32 count of items that take at least minItemBytes each; throws
  // "TStream::readCount -> bad count %d" when it is negative or the rest of the stream cannot
  // hold that many items, so no caller allocates for a count the stream cannot back.
  int readCount(int minItemBytes);
  // Reads n bytes into a vector after checking that the stream holds them.
  std::vector<unsigned char> readBytes(int n);

  // Reads one object: its class name, then (for a storable class) its body.
  // The object (count 1) belongs to the caller. Throws for an unknown class or a failed body.
  static TBase* loadObject(TStream* stream);
};

class TFStream : public TStream {
public:
  TFStream();
  TFStream(const char* path, const char* mode);
  TFStream(const std::string& path, const char* mode);
  TFStream(const TFStream&) = delete;
  TFStream& operator=(const TFStream&) = delete;
  // Closes the file. A file being written is put in place only when no exception is
  // unwinding through the owner; otherwise the old file stays as it was.
  ~TFStream() override;

  // Opens path. A mode beginning with 'w' writes a temporary file beside the target, which
  // close renames over it; through a symbolic link the target is the file the link names
  // (made when it does not exist yet), and the link stays; a device or a pipe there is
  // written as it is. Other modes ("r", "a", "r+") work
  // on the file itself. Failure: "TFStream::open -> Cannot open file '%s'", thrown as a
  // FileError that names the file and the system's reason.
  void open(const char* path, const char* mode);
  // Closes the file; for a file being written, checks every write, flushes it to disk,
  // renames it over the target and syncs the target's folder, so the new file survives a
  // power loss. Failure: "TFStream::close -> Cannot write file '%s'" (a FileError); a failure
  // before the rename leaves the target's old content.
  void close();
  // Closes a file being written without putting it in place.
  void discard();
  bool isOpen() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  int write(const void* data, int n) override;
  int read(void* buffer, int n) override;
  int seek(int offset, int origin) override;
  int size() override;
  int position() override;
  bool eof() override;

private:
  void abandon();

  std::FILE* file_ = nullptr;
  std::string path_;      // the file asked for
  std::string targetPath_;  // the file a write replaces (a link's target)
  std::string tempPath_;  // the file actually written, when writing through a temporary
  bool writing_ = false;
  bool failed_ = false;   // a write went wrong
  int error_ = 0;         // the system's reason of the first failed write
  bool hadFile_ = false;  // a file of that name was there when it was opened
  int exceptionsAtOpen_ = 0;
};

class TMStream : public TStream {
public:
  enum { ownsBuffer = 2, defaultFlags = 3 };

  // A block of n bytes (content not initialised). Negative sizes are refused.
  explicit TMStream(int n = 0);
  // Takes the given block of n bytes; flags with bit 2 set make the stream free it.
  TMStream(void* block, int n, int flags);
  TMStream(const TMStream&) = delete;
  TMStream& operator=(const TMStream&) = delete;
  ~TMStream() override;

  void attach(void* block, int n, int flags);
  void freeBuffer();
  // Reallocates the block to n bytes when n exceeds the size; bytes past the size are zeroed.
  void reserve(int n);
  // Sets the size when n lies below the capacity (for callers that fill the block directly).
  void setSize(int n);

  unsigned char* buffer() { return buffer_; }
  const unsigned char* buffer() const { return buffer_; }
  int capacity() const { return capacity_; }
  int flags() const { return flags_; }

  int write(const void* data, int n) override;
  int read(void* buffer, int n) override;
  int seek(int offset, int origin) override;
  int size() override { return size_; }
  int position() override { return position_; }
  bool eof() override { return position_ == size_; }

private:
  void release_();

  int capacity_ = 0;
  int size_ = 0;
  int position_ = 0;
  unsigned char* buffer_ = nullptr;
  int flags_ = defaultFlags;
};

// Root of objects that write and read themselves on a stream.
class TStorable : public virtual TBase {
public:
  virtual void save(TStream* stream) = 0;
  virtual void load(TStream* stream) = 0;
  ~TStorable() override = default;

  // Writes the class name and the body to path (a data file); the old file stays intact when
  // anything fails, and the failure throws.
  void saveTo(const char* path);
  void saveTo(const std::string& path) { saveTo(path.c_str()); }
};

void writeClassName(TStream* stream, TBase* object);
// Reads a zero-terminated class name; a name longer than 255 bytes throws
// "readClassName -> bad class name".
std::string readClassName(TStream* stream);
bool isStorable(TBase* object);
TStorable* asStorable(TBase* object);

}  // namespace kw
