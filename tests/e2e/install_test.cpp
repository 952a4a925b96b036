// An installed copy (cmake --install to a prefix of its own) finds its protocols and pictures
// under <prefix>/share/verdanix, and one without them says which folders it looked in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CapturedLog.h"

namespace fs = std::filesystem;

namespace {

// Installs the build into prefix; true when cmake says it did.
bool install(const std::string& prefix, std::string& said) {
  const std::string command = "cmake --install '" + std::string(VX_BINARY_DIR) + "' --prefix '" + prefix + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  return pclose(p) == 0;
}

// Starts the installed program with its own private and settings folders, waits until its
// log holds `wanted` (or it ends), then ends it. The log's text comes back.
std::string runUntilLogged(const std::string& program, const std::string& home, const std::string& wanted) {
  const std::string state = home + "/state";
  fs::create_directories(state);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VERDANIX_TEMP", state.c_str(), 1);
    setenv("VERDANIX_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("VERDANIX_RESOURCES");
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return {};
  // The log is written when the program's event loop goes idle: wait for its writes.
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, state.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE);
  const std::string logPath = state + "/logfile.log";
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    log = vxtest::readFile(logPath);
    if (log.find(wanted) != std::string::npos) break;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      log = vxtest::readFile(logPath);
      break;
    }
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char events[4096];
      if (read(watch, events, sizeof events) < 0) break;
    }
  }
  close(watch);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return log;
}

class InstalledCopy : public testing::Test {
protected:
  void SetUp() override {
    prefix = dir.file("prefix");
    std::string said;
    ASSERT_TRUE(install(prefix, said)) << said;
    ASSERT_TRUE(fs::exists(prefix + "/bin/Verdanix")) << said;
  }
  vxtest::TempFolder dir;
  std::string prefix;
};

TEST_F(InstalledCopy, FindsItsProtocolsAndPicturesUnderShareVerdanix) {
  const std::string data = prefix + "/share/verdanix";
  ASSERT_TRUE(fs::exists(data + "/config/protocols.xml"));
  const std::string log = runUntilLogged(prefix + "/bin/Verdanix", dir.file("home"), "TData -> protocol list");
  EXPECT_NE(log.find("TData -> protocol list " + data + "/config/protocols.xml"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not find"), std::string::npos) << log;
}

TEST_F(InstalledCopy, WithoutItsFilesSaysWhichFoldersItLookedIn) {
  fs::remove_all(prefix + "/share/verdanix");
  const std::string log = runUntilLogged(prefix + "/bin/Verdanix", dir.file("home"), "VERDANIX_RESOURCES may");
  EXPECT_NE(log.find("TData -> Verdanix could not find its protocol list (config/protocols.xml) or its "
                     "pictures (Image/)."),
            std::string::npos)
      << log;
  const size_t looked = log.find("Folders looked in:\r\n" + prefix + "/bin\r\n" + prefix + "/share/verdanix\r\n");
  EXPECT_NE(looked, std::string::npos) << log;
  EXPECT_EQ(log.find("TFStream::open"), std::string::npos) << log;
}

}  // namespace
