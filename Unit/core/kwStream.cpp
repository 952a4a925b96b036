/*
 * Implements the stream classes. The typed operators and checked reads on TStream call only the
 * virtual primitives, which the file stream passes to C stdio and the memory stream serves from a
 * growable block. A stored object is its zero-terminated class name followed by its body, and
 * loadObject resolves the name through the registry. A file opened with "w" normally goes to a
 * temporary beside its target. close checks, flushes, syncs and renames that temporary into place,
 * while a failed write or an exception unwinding through the owner leaves the old file untouched.
 */
#include "core/kwStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <vector>

#include "vxFiles.h"

namespace kw {

// The typed operations copy bytes as they lie in memory, so these checks pin the stored layout to
// 32-bit int and float, 64-bit double and little-endian order.
static_assert(sizeof(int) == 4 && sizeof(float) == 4 && sizeof(double) == 8,
              "stored forms need 32-bit int and float and 64-bit double");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored forms are little-endian");

// ------------------------------------------------------------------ typed operations

namespace {
template <class T>
void readValue(TStream& s, T& v) {
  // Reads into a local array first so a short read throws without touching v.
  unsigned char bytes[sizeof(T)];
  int got = s.read(bytes, static_cast<int>(sizeof(T)));
  if (got != static_cast<int>(sizeof(T)))
    throwError("TStream::read -> end of stream: %d of %d bytes", got < 0 ? 0 : got,
               static_cast<int>(sizeof(T)));
  std::memcpy(&v, bytes, sizeof(T));
}

template <class T>
void writeValue(TStream& s, const T& v) {
  s.write(&v, static_cast<int>(sizeof(T)));
}
}  // namespace

TStream& TStream::operator<<(char v) { writeValue(*this, v); return *this; }
TStream& TStream::operator<<(unsigned char v) { writeValue(*this, v); return *this; }
TStream& TStream::operator<<(int v) { writeValue(*this, v); return *this; }
TStream& TStream::operator<<(float v) { writeValue(*this, v); return *this; }
TStream& TStream::operator<<(double v) { writeValue(*this, v); return *this; }

TStream& TStream::operator<<(const std::string& v) {
  // The characters and one zero byte, in one write.
  write(v.c_str(), static_cast<int>(v.size()) + 1);
  return *this;
}

TStream& TStream::operator<<(const char* v) { return *this << std::string(v ? v : ""); }

TStream& TStream::operator>>(char& v) { readValue(*this, v); return *this; }
TStream& TStream::operator>>(unsigned char& v) { readValue(*this, v); return *this; }
TStream& TStream::operator>>(int& v) { readValue(*this, v); return *this; }
TStream& TStream::operator>>(float& v) { readValue(*this, v); return *this; }
TStream& TStream::operator>>(double& v) { readValue(*this, v); return *this; }

TStream& TStream::operator>>(std::string& v) {
  v.clear();
  char c;
  while (read(&c, 1) == 1 && c != '\0') v.push_back(c);
  return *this;
}

TStream& TStream::writeWord(std::uint16_t v) {
  unsigned char b[2];
  storeLE16(b, v);
  write(b, 2);
  return *this;
}

TStream& TStream::readWord(std::uint16_t& v) {
  unsigned char b[2];
  readExact(b, 2);
  v = loadLE16(b);
  return *this;
}

TStream& TStream::printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so a copy is kept for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    throwError("TStream::printf -> bad format");
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    write(small, n);
    return *this;
  }
  // A 600-character result gives n = 600, too long for the 512 buffer; the string gets 601 bytes
  // for vsnprintf's zero, and only n are written.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  write(big.data(), n);
  return *this;
}

int TStream::remaining() {
  int left = size() - position();
  return left > 0 ? left : 0;
}

void TStream::readExact(void* buffer, int n) {
  if (n <= 0) return;
  int got = read(buffer, n);
  if (got != n) throwError("TStream::read -> end of stream: %d of %d bytes", got < 0 ? 0 : got, n);
}

int TStream::readCount(int minItemBytes) {
  int count = 0;
  *this >> count;
  // The product is taken in 64 bits so a huge count cannot overflow; count 1000 with minItemBytes
  // 8 needs 8000 and throws when only 4000 bytes remain. A minItemBytes of 0 or less checks only
  // the sign.
  long long need = static_cast<long long>(count) * (minItemBytes > 0 ? minItemBytes : 0);
  if (count < 0 || need > remaining()) throwError("TStream::readCount -> bad count %d", count);
  return count;
}

std::vector<unsigned char> TStream::readBytes(int n) {
  // Checked before allocating, so a bad length read from a damaged stream allocates nothing.
  if (n < 0 || n > remaining()) throwError("TStream::readBytes -> bad length %d", n);
  std::vector<unsigned char> bytes(static_cast<size_t>(n));
  readExact(bytes.data(), n);
  return bytes;
}

// ------------------------------------------------------------------ object stream

void writeClassName(TStream* stream, TBase* object) { *stream << object->className(); }

std::string readClassName(TStream* stream) {
  constexpr size_t kMaxName = 255;
  std::string name;
  char c;
  while (stream->read(&c, 1) == 1 && c != '\0') {
    // The check comes before the append, so the 256th byte throws.
    if (name.size() == kMaxName) throwError("readClassName -> bad class name");
    name.push_back(c);
  }
  return name;
}

bool isStorable(TBase* object) { return object->is<TStorable>(); }

TStorable* asStorable(TBase* object) { return object->as<TStorable>(); }

TBase* TStream::loadObject(TStream* stream) {
  std::string name = readClassName(stream);
  // The TRef releases the new object if load throws; detach then hands its single count to the
  // caller. createObject throws for an unregistered name.
  TRef<TBase> object(createObject(name.c_str()));
  if (isStorable(object.get())) asStorable(object.get())->load(stream);
  return object.detach();
}

void TStorable::saveTo(const char* path) {
  // When this goes through a temporary and save throws, the destructor sees the unwinding and
  // abandons it, so the old file stays.
  TFStream file(path, "w");
  writeClassName(&file, this);
  save(&file);
  file.close();
}

// ------------------------------------------------------------------ file stream

TFStream::TFStream() = default;

TFStream::TFStream(const char* path, const char* mode) { open(path, mode); }

TFStream::TFStream(const std::string& path, const char* mode) { open(path.c_str(), mode); }

TFStream::~TFStream() {
  if (!file_) return;
  // A rise of uncaught_exceptions() above its value at open means unwinding that began after the
  // open, so a temporary is thrown away instead of renamed; an Exception from close is caught and
  // not rethrown.
  if (!tempPath_.empty() && (failed_ || std::uncaught_exceptions() > exceptionsAtOpen_)) {
    abandon();
    return;
  }
  try {
    close();
  } catch (const Exception&) {
    // already logged by throwError; the old file stays
  }
}

void TFStream::open(const char* path, const char* mode) {
  // Files pass byte for byte here: there is no text mode to switch off.
  if (file_) close();
  path_ = path ? path : "";
  tempPath_.clear();
  failed_ = false;
  error_ = 0;
  exceptionsAtOpen_ = std::uncaught_exceptions();
  const char* m = mode ? mode : "r";
  // Any of 'w', 'a' or '+' counts as writing, which decides whether a failed close without a
  // temporary is reported.
  writing_ = std::strpbrk(m, "wa+") != nullptr;
  // ENOENT is the reason reported when the path is empty and nothing is tried.
  int error = ENOENT;
  struct stat old{};
  hadFile_ = !path_.empty() && ::stat(path_.c_str(), &old) == 0;
  if (m[0] == 'w' && !path_.empty()) {
    // A link is followed: the file it points at is replaced (or made), the link stays.
    const std::string target = vx::writeTarget(path_);
    targetPath_ = target;
    struct stat st{};
    int fd = -1;
    const bool found = !target.empty() && ::stat(target.c_str(), &st) == 0;
    // An empty target from writeTarget is reported as ELOOP.
    if (target.empty()) error = ELOOP;
    else if (found && S_ISDIR(st.st_mode)) error = EISDIR;
    // A device or a pipe is written as it is: a rename over it would remove it.
    else if (found && !S_ISREG(st.st_mode)) fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    else fd = vx::createTemp(target, tempPath_);
    if (fd < 0 && !target.empty() && error != EISDIR) error = errno;
    if (fd >= 0) {
      file_ = ::fdopen(fd, m);
      // fdopen failed: the descriptor is closed and the temporary made for it is removed, so
      // nothing is left beside the target.
      if (!file_) {
        error = errno;
        ::close(fd);
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
      }
    }
  } else if (!path_.empty()) {
    file_ = std::fopen(path_.c_str(), m);
    if (!file_) error = errno;
  }
  if (file_) {
    // A folder opens but is no file: refuse it here rather than fail on every read.
    struct stat st{};
    if (::fstat(fileno(file_), &st) != 0 || S_ISDIR(st.st_mode)) {
      std::fclose(file_);
      file_ = nullptr;
      error = EISDIR;
    }
  }
  if (!file_)
    throwFileError(path_, error, writing_, hadFile_, true, "TFStream::open -> Cannot open file '%s'", path_.c_str());
}

void TFStream::abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
}

void TFStream::discard() {
  if (tempPath_.empty()) close();
  else abandon();
}

void TFStream::close() {
  if (!file_) return;
  if (tempPath_.empty()) {
    bool bad = std::ferror(file_) != 0;
    int error = bad ? EIO : 0;
    if (std::fclose(file_) != 0) {
      bad = true;
      error = errno;
    }
    file_ = nullptr;
    if (bad && writing_)
      throwFileError(path_, error, true, hadFile_, false, "TFStream::close -> Cannot write file '%s'", path_.c_str());
    return;
  }
  // The first failure's reason is the one the user is told.
  int error = error_;
  // step keeps the errno of the first failed step only, and leaves a failed write's earlier reason
  // in place.
  auto step = [&error](bool done) {
    if (!done && error == 0) error = errno != 0 ? errno : EIO;
    return done;
  };
  errno = 0;
  // Short-circuits: after a failed write or flush the later steps are skipped, yet fclose on the
  // next line always runs to free the FILE.
  bool ok = !failed_ && step(std::fflush(file_) == 0) && step(std::ferror(file_) == 0) &&
            step(::fsync(fileno(file_)) == 0);
  ok = step(std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  // The rename happens only when every earlier step succeeded, so the target holds either its old
  // content or the complete new one.
  if (ok) ok = step(std::rename(tempPath_.c_str(), targetPath_.c_str()) == 0);
  if (!ok) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
    throwFileError(path_, error, true, hadFile_, true, "TFStream::close -> Cannot write file '%s'", path_.c_str());
  }
  tempPath_.clear();
  errno = 0;
  // Syncing the folder makes the rename itself survive a power loss; by now the new file is in
  // place and tempPath_ is cleared.
  if (!vx::syncFolder(targetPath_))
    throwFileError(path_, errno != 0 ? errno : EIO, true, hadFile_, false,
                   "TFStream::close -> Cannot write file '%s'", path_.c_str());
}

int TFStream::write(const void* data, int n) {
  if (!file_ || n <= 0) return 0;
  errno = 0;
  size_t done = std::fwrite(data, 1, static_cast<size_t>(n), file_);
  if (done != static_cast<size_t>(n)) {
    // Marks the stream failed before throwing, so a later close throws and removes the temporary,
    // and the destructor abandons it instead of renaming.
    failed_ = true;
    error_ = errno != 0 ? errno : EIO;
    // A file written through a temporary is not in place yet: the old one is untouched.
    throwFileError(path_, error_, true, hadFile_, !tempPath_.empty(), "TFStream::write -> Cannot write file '%s'",
                   path_.c_str());
  }
  return static_cast<int>(done);
}

int TFStream::read(void* buffer, int n) {
  if (!file_ || n <= 0) return 0;
  return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(n), file_));
}

int TFStream::seek(int offset, int origin) {
  if (!file_) return -1;
  std::fseek(file_, offset, origin);
  return position();
}

int TFStream::size() {
  if (!file_) return 0;
  // Measures by seeking to the end and back to the saved position; sizes past INT_MAX are clamped.
  long here = std::ftell(file_);
  std::fseek(file_, 0, SEEK_END);
  long end = std::ftell(file_);
  std::fseek(file_, here, SEEK_SET);
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

int TFStream::position() {
  if (!file_) return -1;
  long p = std::ftell(file_);
  return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

bool TFStream::eof() {
  if (!file_) return true;
  char c;
  // feof is set only after a read has hit the end, so one byte is probed and stepped back over
  // when it was there.
  if (read(&c, 1) == 1) seek(-1, 1);
  return std::feof(file_) != 0;
}

// ------------------------------------------------------------------ memory stream

TMStream::TMStream(int n) {
  if (n < 0) throwError("TMStream -> negative size %d", n);
  // Allocates at least one byte so buffer_ is set even for a size of 0.
  buffer_ = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (!buffer_) throwError("TMStream -> Cannot allocate %d bytes", n);
  capacity_ = size_ = n;
}

TMStream::TMStream(void* block, int n, int flags) { attach(block, n, flags); }

TMStream::~TMStream() { release_(); }

void TMStream::release_() {
  // Only a block with the ownsBuffer bit is freed; an attached block without it stays with its
  // owner.
  if (buffer_ && (flags_ & ownsBuffer)) std::free(buffer_);
  buffer_ = nullptr;
}

void TMStream::attach(void* block, int n, int flags) {
  if (n < 0 || (!block && n > 0)) throwError("TMStream::attach -> bad block of %d bytes", n);
  release_();
  buffer_ = static_cast<unsigned char*>(block);
  capacity_ = size_ = n;
  position_ = 0;
  flags_ = flags;
}

void TMStream::freeBuffer() {
  release_();
  capacity_ = size_ = position_ = 0;
  // defaultFlags includes ownsBuffer, so later growth allocates and frees a block of the stream's
  // own.
  flags_ = defaultFlags;
}

void TMStream::reserve(int n) {
  if (n <= size_) return;
  if (buffer_ && !(flags_ & ownsBuffer) && n <= capacity_) {
    // A block we do not own cannot be reallocated; it is large enough as it is.
    std::memset(buffer_ + size_, 0, static_cast<size_t>(n - size_));
    return;
  }
  unsigned char* grown;
  if (flags_ & ownsBuffer) {
    // On failure realloc leaves the old block in place, so buffer_ is still valid after the throw
    // below.
    grown = static_cast<unsigned char*>(std::realloc(buffer_, static_cast<size_t>(n)));
  } else {
    // An adopted block stays with its owner: copy the content into a block of our own.
    grown = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    if (grown && buffer_ && size_ > 0) std::memcpy(grown, buffer_, static_cast<size_t>(size_));
  }
  if (!grown) throwError("TMStream::reserve -> Cannot allocate %d bytes", n);
  std::memset(grown + size_, 0, static_cast<size_t>(n - size_));
  buffer_ = grown;
  capacity_ = n;
  flags_ |= ownsBuffer;
}

void TMStream::setSize(int n) {
  // Accepted only strictly below capacity; other values are ignored without error.
  if (n >= 0 && n < capacity_) size_ = n;
}

int TMStream::write(const void* data, int n) {
  if (n <= 0) return 0;
  if (static_cast<long long>(position_) + n > capacity_) {
    // Grows to the old capacity plus n plus 0xFFFF: a first write of 10 bytes to an empty stream
    // reserves 65545 bytes.
    long long grown = static_cast<long long>(capacity_) + n + 0xFFFF;
    if (static_cast<long long>(position_) + n > INT_MAX)
      throwError("TMStream::write -> Cannot allocate %lld bytes", static_cast<long long>(position_) + n);
    reserve(grown > INT_MAX ? INT_MAX : static_cast<int>(grown));
  }
  std::memcpy(buffer_ + position_, data, static_cast<size_t>(n));
  position_ += n;
  if (position_ > size_) size_ = position_;
  return n;
}

int TMStream::read(void* buffer, int n) {
  if (n <= 0) return 0;
  int left = size_ - position_;
  // A read past the end copies what is left and returns that count, 0 at the end.
  if (n > left) n = left < 0 ? 0 : left;
  if (n > 0) std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int TMStream::seek(int offset, int origin) {
  long long p = position_;
  switch (origin) {
    case 0: p = offset; break;
    case 1: p = static_cast<long long>(position_) + offset; break;
    case 2: p = static_cast<long long>(size_) + offset; break;  // as fseek does
    // An unknown origin keeps the current position.
    default: break;
  }
  if (p < 0) p = 0;
  if (p > INT_MAX) p = INT_MAX;
  position_ = static_cast<int>(p);
  // Seeking past the end extends the size to the position: from size 10 and capacity 10, seek(100,
  // 0) reserves 10 + 10 + 0xFFFF = 65555 bytes and sets the size to 100.
  if (position_ > size_) {
    if (static_cast<long long>(capacity_) < static_cast<long long>(size_) + position_) {
      long long grown = static_cast<long long>(size_) + capacity_ + 0xFFFF;
      if (grown < position_) grown = position_;
      if (grown > INT_MAX) grown = INT_MAX;
      reserve(static_cast<int>(grown));
    }
    size_ = position_;
  }
  return position_;
}

}  // namespace kw
