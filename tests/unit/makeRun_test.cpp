// `make run` without a display says so at once: before anything is installed, configured or
// built.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CapturedLog.h"

namespace fs = std::filesystem;

TEST(MakeRun, WithoutADisplayItStopsBeforeBuildingAnything) {
  vxtest::TempFolder dir;
  const std::string build = dir.file("build");
  const std::string err = dir.file("stderr");
  // A clean environment: no display of any kind, no make of the caller around it.
  const std::string path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  const std::string home = "HOME=" + dir.path();
  char* envp[] = {const_cast<char*>(path.c_str()), const_cast<char*>(home.c_str()), nullptr};
  const std::string buildVar = "BUILD=" + build;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FILE* f = freopen(err.c_str(), "w", stderr);
    (void)f;
    if (!freopen("/dev/null", "w", stdout)) _exit(125);
    const char* argv[] = {"make", "-s", "-C", VX_SOURCE_DIR, "run", buildVar.c_str(), nullptr};
    execvpe("make", const_cast<char* const*>(argv), envp);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 127) << "make could not be started";
  const std::string said = vxtest::readFile(err);
  EXPECT_NE(said.find("no display"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(build)) << "configured or built without a display";
}
