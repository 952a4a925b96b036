// What a file write asks of the disk, in order: the temporary file's data is synced, the
// temporary is renamed over the target, then the target's folder is synced, so that after a
// power loss the folder holds the new file and not the old one. This test program puts its
// own fsync and rename in front of the C library's (they pass every call on) and records
// the calls of the writes it makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "core/kwStream.h"

namespace {

bool recording = false;
std::vector<std::string> calls;

std::string pathOfDescriptor(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

extern "C" int fsync(int fd) {
  if (recording) {
    struct stat st{};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    calls.push_back(std::string(folder ? "sync folder " : "sync file ") + pathOfDescriptor(fd));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (recording) calls.push_back("rename " + std::string(from) + " -> " + std::string(to));
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

// The calls of one write of a few bytes to path.
std::vector<std::string> callsOfAWrite(const std::string& path) {
  calls.clear();
  recording = true;
  {
    kw::TFStream out(path, "w");
    out << std::string("bytes");
    out.close();
  }
  recording = false;
  return calls;
}

TEST(DurableWrites, TheFolderIsSyncedAfterTheRename) {
  vxtest::TempFolder dir;
  const std::string real = dir.path() + "/data";  // the folder as the system names it
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/links").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../data/through.dat", (dir.path() + "/links/through.lnk").c_str()), 0);
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(real.c_str(), resolved), nullptr);
  const std::string folder = resolved;

  struct Case {
    std::string write, target;
  } cases[] = {
      {real + "/new.dat", real + "/new.dat"},
      {real + "/new.dat", real + "/new.dat"},  // now replacing the file written first
      {dir.path() + "/links/through.lnk", dir.path() + "/links/../data/through.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    const std::vector<std::string> seen = callsOfAWrite(c.write);
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    // The data of the temporary file beside the target ...
    const std::string prefix = "sync file " + folder + "/." + baseName(c.target) + ".";
    EXPECT_EQ(seen[0].rfind(prefix, 0), 0u) << seen[0];
    EXPECT_EQ(seen[0].substr(seen[0].size() - 4), ".tmp") << seen[0];
    // ... then the rename over the target ...
    const std::string temp = seen[0].substr(std::string("sync file ").size());
    EXPECT_EQ(seen[1], "rename " + std::string(c.target).substr(0, c.target.rfind('/')) + "/" + baseName(temp) +
                           " -> " + c.target);
    // ... then the folder that holds the target.
    EXPECT_EQ(seen[2], "sync folder " + folder);
    EXPECT_EQ(vxtest::readFile(c.write), std::string("bytes", 6));
  }
}

}  // namespace
