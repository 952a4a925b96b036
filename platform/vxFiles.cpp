/*
 * Replaces files atomically and provides the path helpers that task needs. writeTarget resolves
 * links to the file really written. createTemp opens a fresh hidden file in that file's folder
 * with O_EXCL. replaceFile writes the bytes there, fsyncs and closes the temp file, renames it
 * over the target, and finally syncs the folder. Because the temp file shares the target's folder,
 * the rename stays within one file system. On any failure before the rename, the temp file is
 * removed and errno holds the first failure's reason.
 */
#include "vxFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "vxLog.h"

namespace vx {

// "a/b" gives "a", "/x" gives "/", "x" gives ".", and "a/b/" gives "a/b".
std::string folderOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? std::string("/") : path.substr(0, pos);
}

// A trailing slash gives an empty name: "a/b/" gives "".
std::string baseName(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string writeTarget(const std::string& path) {
  constexpr int kMaxLinks = 40;
  std::string target = path;
  std::vector<char> link(PATH_MAX + 1);
  // A chain of up to 40 links resolves; if the path is still a link after 41 hops, the result is
  // empty.
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st{};
    // A failing lstat, as for a missing file, ends the walk there, so a dangling link's target
    // becomes the file to create.
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    // A reply that fills the whole buffer may be truncated, so it counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= link.size()) return {};
    std::string next(link.data(), static_cast<size_t>(n));
    // A relative target counts from the link's folder; the "/" case avoids a double slash.
    if (next[0] != '/') {
      const std::string folder = folderOf(target);
      next = (folder == "/" ? folder : folder + "/") + next;
    }
    target = std::move(next);
  }
  return {};
}

bool syncFolder(const std::string& file) {
  int fd = ::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    kw::logPrint("TFStream::close -> folder of '%s' not synced (%s)\n", file.c_str(), std::strerror(errno));
    return true;
  }
  // errno is read before close can change it.
  bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  ::close(fd);
  return ok;
}

namespace {
void (*tempFileHook)(int) = nullptr;
}  // namespace

void setTempFileHook(void (*hook)(int fd)) { tempFileHook = hook; }

int createTemp(const std::string& path, std::string& tempPath) {
  // The serial keeps names apart between calls in one process even when the random part repeats.
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  // "/d/f.ini" gives stems like "/d/.f.ini.<hex>.tmp".
  std::string stem = folderOf(path) + "/." + baseName(path) + ".";
  mode_t mode = 0666;
  struct stat st{};
  // The existing file's mode is applied with fchmod after the open, because open's mode is reduced
  // by the umask.
  bool keepMode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%x%x.tmp", static_cast<unsigned>(getpid()) ^ rd(),
                  serial.fetch_add(1));
    tempPath = stem + suffix;
    int fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (keepMode) ::fchmod(fd, st.st_mode & 07777);
      if (tempFileHook) tempFileHook(fd);
      return fd;
    }
    // Only a name collision is retried; any other error ends the attempts at once.
    if (errno != EEXIST) break;
  }
  tempPath.clear();
  return -1;
}

bool replaceFile(const std::string& path, const std::string& bytes) {
  const std::string target = writeTarget(path);
  if (target.empty()) {
    errno = ELOOP;
    return false;
  }
  std::string tempPath;
  int fd = createTemp(target, tempPath);
  if (fd < 0) return false;
  // The first failure's reason is the one errno keeps.
  int error = 0;
  auto step = [&error](bool done) {
    // Records only the first failure. A write that returns 0 without errno is recorded as EIO.
    if (!done && error == 0) error = errno != 0 ? errno : EIO;
    return done;
  };
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    // Cleared so a failure that leaves errno untouched maps to EIO in step.
    errno = 0;
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = step(n > 0);
    if (ok) done += static_cast<size_t>(n);
  }
  // The data reaches disk before the rename can make it visible under the target's name.
  ok = ok && step(::fsync(fd) == 0);
  // close runs even after a failed write or fsync, so the descriptor never leaks.
  ok = step(::close(fd) == 0) && ok;
  if (ok) ok = step(std::rename(tempPath.c_str(), target.c_str()) == 0);
  if (!ok) {
    ::unlink(tempPath.c_str());
    errno = error;
    return false;
  }
  // Once the rename has succeeded the new content is in place; a false result from here on reports
  // only that the folder sync failed.
  errno = 0;
  if (syncFolder(target)) return true;
  if (errno == 0) errno = EIO;
  return false;
}

}  // namespace vx
