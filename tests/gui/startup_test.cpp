/*
 * Tests the start and end hooks. initApplication takes its state folder from VERDANIX_TEMP,
 * registers the record factory and the synchronize hook, creates that folder for the owner only
 * and opens a framed log. doneApplication clears the factory. Each test sets the variable before
 * initApplication and unsets it after doneApplication, so the two calls must pair.
 */
#include <gtest/gtest.h>

#include "CapturedLog.h"

#include <sys/stat.h>

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/kwBase.h"
#include "core/kwSync.h"
#include "core/kwUtils.h"
#include "vxApplication.h"

namespace {

using vxtest::readFile;

TEST(StartUp, HooksMakeThePrivateFolderAndFrameTheLog) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::string folder = dir.path().toStdString() + "/state/Verdanix";
  setenv("VERDANIX_TEMP", folder.c_str(), 1);
  initApplication();
  EXPECT_NE(kw::factory, nullptr);
  EXPECT_NE(kw::syncExecute, nullptr);
  EXPECT_TRUE(kw::factory->isRegistered("TVerdanixRecord16"));
  doneApplication();
  EXPECT_EQ(kw::factory, nullptr);
  unsetenv("VERDANIX_TEMP");

  // The folder lies two levels below the temporary directory, so the hooks must create missing
  // parents. It is checked after doneApplication, so it outlasts the application.
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // nobody else reads the raw data
  std::string log = readFile(folder + "/logfile.log");
  EXPECT_EQ(log.rfind("LogFile created: ", 0), 0u);
  // The log ends its lines with CRLF. Each marker must be present, and their offsets must rise in
  // order: program line, warm-up text, init, done.
  size_t program = log.find("\r\nProgram: ");
  size_t warmUp = log.find("5-2*1-3*1");
  size_t init = log.find("init synchronize\r\n");
  size_t done = log.find("done synchronize\r\n");
  ASSERT_NE(program, std::string::npos);
  ASSERT_NE(warmUp, std::string::npos);
  ASSERT_NE(init, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(program, warmUp);
  EXPECT_LT(warmUp, init);
  EXPECT_LT(init, done);
  // 18 is the length of "LogFile terminated", so the file must end right after it, with no
  // trailing line break.
  EXPECT_EQ(log.substr(log.size() - 18), "LogFile terminated");
}

// The log is written whenever the event loop goes idle, so a user command's lines are in
// the file once the command is done (well before the once-a-second write).
TEST(StartUp, TheLogIsWrittenWhenTheEventLoopGoesIdle) {
  QTemporaryDir dir;
  const std::string folder = dir.path().toStdString() + "/state";
  setenv("VERDANIX_TEMP", folder.c_str(), 1);
  initApplication();
  kw::logPrint("a command's line\n");
  std::string seen;
  QEventLoop loop;
  // 50 ms lets the loop go idle at least once while staying far below a second.
  QTimer::singleShot(50, &loop, [&] {
    seen = readFile(folder + "/logfile.log");
    loop.quit();
  });
  loop.exec();
  EXPECT_NE(seen.find("a command's line\r\n"), std::string::npos);
  doneApplication();
  unsetenv("VERDANIX_TEMP");
}

TEST(StartUp, NumberTextsKeepThePointUnderACommaLocale) {
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale here";
  char before[16];
  std::snprintf(before, sizeof before, "%.1f", 1.5);
  ASSERT_STREQ(before, "1,5");  // the comma locale is really in force
  QTemporaryDir dir;
  setenv("VERDANIX_TEMP", (dir.path().toStdString() + "/state").c_str(), 1);
  initApplication();
  std::string text;
  kw::formatString(text, "%.2f", 1.5);
  EXPECT_EQ(text, "1.50");
  EXPECT_EQ(kw::floatToString(1.5f), "1.5");
  doneApplication();
  unsetenv("VERDANIX_TEMP");
  // Restored so that later tests in the same process format numbers in the C locale again.
  std::setlocale(LC_ALL, "C");
}

TEST(StartUp, WithoutADisplayTheProgramSaysSoInOneLine) {
  std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                        std::string(VX_BINARY_DIR) + "/Verdanix' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the child's wait status, so a failed exit and a death by signal both give
  // non-zero.
  int status = pclose(p);
  EXPECT_NE(status, 0);
  // stderr is merged into the pipe, so this counts newlines across both streams.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("no display"), std::string::npos) << out;
}

}  // namespace
