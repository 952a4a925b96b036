#include <gtest/gtest.h>

#include "CapturedLog.h"
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <latch>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "core/kwUtils.h"
#include "vxClock.h"

namespace {

struct TokenCase {
  const char* text;
  int n;
  const char* expected;
};

TEST(GetToken, FieldsCountFromOneAndRunsOfDelimitersAreOne) {
  const TokenCase cases[] = {
      {"a,b,,c", 3, "c"}, {"a,b,,c", 2, "b"}, {"a,b,,c", 4, ""}, {",a,b", 1, "a"},
      {",a,b", 0, ""},    {"a,b", 0, "a"},    {"OK", 1, "OK"},   {"", 0, ""},
      {"", 1, ""},        {"a,b", -1, ""},    {"Verdanix-0001", 1, "Verdanix"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kw::getToken(c.text, c.n, c.n >= 0 && std::string(c.text).find('-') != std::string::npos ? "-" : ","),
              c.expected)
        << c.text << " n=" << c.n;
}

TEST(FloatToString, SingleFloatWidenedWith15Digits) {
  EXPECT_EQ(kw::floatToString(2.0f), "2.0");
  EXPECT_EQ(kw::floatToString(2.5f), "2.5");
  EXPECT_EQ(kw::floatToString(0.1f), "0.100000001490116");
  EXPECT_EQ(kw::floatToString(-3.0f), "-3.0");
  EXPECT_EQ(kw::floatToString(1e20f), "1.00000002004088E20");
  EXPECT_EQ(kw::floatToString(0.00005f), "0.0000499999987368938");
  EXPECT_EQ(kw::floatToString(1.5e-6f), "1.50000005305628E-6");
  EXPECT_EQ(kw::floatToString(0.0f), "0.0");
}

TEST(StrToBool, OnlyTrueOrYesIgnoringCase) {
  for (const char* t : {"yes", "True", "TRUE"}) EXPECT_TRUE(kw::strToBool(t)) << t;
  for (const char* t : {" yes", "1", "", "no"}) EXPECT_FALSE(kw::strToBool(t)) << t;
}

TEST(TextHelpers, ParseNumberCenterPointAndNames) {
  int pos = 0;
  EXPECT_EQ(kw::parseNumber("12:34", pos), 12);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(kw::parseNumber("12:34", pos), 0);
  EXPECT_EQ(pos, 2);
  // A run too long for an int wraps as unsigned arithmetic does; the end of the text ends the
  // run, and a position at or past the end reads nothing.
  struct NumberCase {
    const char* text;
    int start, value, end;
  };
  const NumberCase numbers[] = {
      {"2147483647", 0, 2147483647, 10},
      {"2147483648", 0, -2147483647 - 1, 10},
      {"4294967296", 0, 0, 10},
      {"99999999999", 0, static_cast<int>(99999999999ULL & 0xFFFFFFFFu), 11},
      {"7", 1, 0, 1},
      {"7", 5, 0, 5},
  };
  for (const NumberCase& c : numbers) {
    int at = c.start;
    EXPECT_EQ(kw::parseNumber(c.text, at), c.value) << c.text;
    EXPECT_EQ(at, c.end) << c.text;
  }
  EXPECT_EQ(kw::centerPoint({0, 0, 301, 101}, 100, 50), (kw::TPoint{100, 25}));
  EXPECT_EQ(kw::centerPoint({0, 0, 10, 10}, 21, 21), (kw::TPoint{-5, -5}));
  EXPECT_TRUE(kw::isNameChar(':'));
  EXPECT_FALSE(kw::isNameChar('1'));
  EXPECT_FALSE(kw::isNameChar('-'));
  EXPECT_FALSE(kw::hasChar("abc", '\0'));
  EXPECT_TRUE(kw::sameTextNoCase("GPSLOG.dat", "gpslog.DAT"));
  EXPECT_FALSE(kw::sameTextNoCase("gpslog.da", "gpslog.dat"));
  EXPECT_FALSE(kw::sameTextNoCase("\xC4", "\xE4"));  // only ASCII letters fold
  EXPECT_TRUE(kw::isDelimiter('\0', ","));
  char text[] = "aZ9b";
  kw::upperCase(text);
  EXPECT_STREQ(text, "AZ9B");
}

// Text from outside, as a box shows it: bytes that are no printable character escaped, a
// long text cut in the middle, never inside an escape; the code page's letters stay.
TEST(TextHelpers, PrintableTextEscapesAndBounds) {
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"plain name.dat", 60, "plain name.dat"},
      {"Z\xE1pis \xB0" "C", 60, "Z\xE1pis \xB0" "C"},
      {std::string("a\0b\nc\x1b\x7f", 7), 60, "a\\x00b\\x0Ac\\x1B\\x7F"},
      {"\x81\x8D\x8F\x90\x9D\x80", 60, "\\x81\\x8D\\x8F\\x90\\x9D\x80"},
      {"abcdefghijklmnopqrstuvwxyz", 10, "abcd...xyz"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghijk", 10, "abcd...ijk"},
      {std::string("ab\ncdefghijk\x01z", 14), 12, "ab...jk\\x01z"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = kw::printableText(c.text, c.max);
    EXPECT_EQ(shown, c.shown) << c.text;
    EXPECT_LE(shown.size(), c.max) << c.text;
  }
}

TEST(FormatString, KeepsAtMost4095Characters) {
  std::string big(5000, 'x'), out;
  kw::formatString(out, "%s", big.c_str());
  EXPECT_EQ(out.size(), 4095u);
}

using vxtest::readFile;

TEST(LogFile, HeaderCrLfErrorsAndTermination) {
  kw::logPrint("before open %d\n", 1);  // goes nowhere
  vxtest::TempFolder dir;
  std::string path = dir.file("vx_log_test.log");
  ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
  kw::logPrint("step %d\n", 7);
  std::string big(5000, 'y');
  try {
    kw::throwError("TX::op -> %s", big.c_str());
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()).size(), 4095u);
  }
  ASSERT_EQ(kw::closeLogFile(), 0);
  EXPECT_EQ(kw::logTarget(), stdout);
  std::string log = readFile(path);
  EXPECT_EQ(log.rfind("LogFile created: ", 0), 0u);
  EXPECT_NE(log.find("\r\nProgram: "), std::string::npos);
  EXPECT_NE(log.find("    Version: "), std::string::npos);
  EXPECT_NE(log.find("step 7\r\n"), std::string::npos);
  EXPECT_EQ(log.find("before open"), std::string::npos);
  EXPECT_NE(log.find("TX::op -> " + std::string(4095 - 10, 'y') + "\r\n"), std::string::npos);
  EXPECT_TRUE(log.size() >= 18 && log.compare(log.size() - 18, 18, "LogFile terminated") == 0);
  EXPECT_EQ(kw::openLogFile("/nonexistent-dir/x.log"), 0);
}

// The header's date is the asctime form with a two-digit day, read from the program's clock.
TEST(LogFile, HeaderDateHasATwoDigitDay) {
  struct Case {
    vx::TDateTimeFields local;
    const char* line;
  };
  const Case cases[] = {
      {{2026, 3, 4, 9, 5, 7}, "LogFile created: Wed Mar 04 09:05:07 2026\r\n"},
      {{2000, 1, 1, 0, 0, 0}, "LogFile created: Sat Jan 01 00:00:00 2000\r\n"},
      {{2024, 12, 31, 23, 59, 59}, "LogFile created: Tue Dec 31 23:59:59 2024\r\n"},
      {{1999, 2, 28, 12, 0, 0}, "LogFile created: Sun Feb 28 12:00:00 1999\r\n"},
  };
  std::string path = testing::TempDir() + "/vx_log_date_" + std::to_string(::getpid()) + ".log";
  for (const Case& c : cases) {
    vx::TFixedClock clock(c.local, c.local);
    vx::TClockOverride use(clock);
    ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
    ASSERT_EQ(kw::closeLogFile(), 0);
    std::string log = readFile(path);
    EXPECT_EQ(log.substr(0, std::strlen(c.line)), c.line);
  }
  std::remove(path.c_str());
}

// The log is kept in the process and written in pieces; what reaches the file is byte for
// byte what a write per line gave: CR LF line ends, lines in their order, also for lines
// that come in parts, from several threads and across the pieces.
TEST(LogFile, BufferedLogKeepsEveryByteAndTheOrder) {
  std::string path = testing::TempDir() + "/vx_log_pieces_" + std::to_string(::getpid()) + ".log";
  ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
  const std::string header = readFile(path);  // the header is in the file at once
  ASSERT_EQ(header.rfind("LogFile created: ", 0), 0u);
  std::string expected;
  for (int i = 0; i < 20000; ++i) {  // about 400 KiB: several pieces
    kw::logPrint("Index: %d\n", i);
    expected += "Index: " + std::to_string(i) + "\r\n";
  }
  kw::logPrint("a line in ");
  kw::logPrint("two parts\nand\n\ntwo more\n");
  expected += "a line in two parts\r\nand\r\n\r\ntwo more\r\n";
  std::string big(3000, 'z');
  kw::logPrint("%s\n", big.c_str());  // longer than the formatting's own buffer
  expected += big + "\r\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) kw::logPrint("thread %d line %d\n", t, i);
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(kw::closeLogFile(), 0);
  const std::string log = readFile(path);
  ASSERT_GE(log.size(), header.size() + expected.size());
  EXPECT_EQ(log.compare(0, header.size(), header), 0);
  EXPECT_EQ(log.compare(header.size(), expected.size(), expected), 0);
  // every thread's lines whole, each thread's in its order, and nothing else
  std::string rest = log.substr(header.size() + expected.size());
  size_t total = std::strlen("LogFile terminated");
  for (int t = 0; t < 4; ++t) {
    size_t at = 0;
    for (int i = 0; i < 500; ++i) {
      const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + "\r\n";
      size_t found = rest.find(line, at);
      ASSERT_NE(found, std::string::npos) << line;
      at = found + line.size();
      total += line.size();
    }
  }
  EXPECT_EQ(rest.size(), total);
  EXPECT_EQ(rest.compare(rest.size() - 18, 18, "LogFile terminated"), 0);
  std::remove(path.c_str());
}

// An error reaches the file at once, with every line logged before it; so does a flush (the
// end of a user command), and without either the lines are there within about a second.
TEST(LogFile, ErrorsAndFlushesWriteAtOnceAndTheRestFollowsWithinASecond) {
  std::string path = testing::TempDir() + "/vx_log_flush_" + std::to_string(::getpid()) + ".log";
  ASSERT_EQ(kw::openLogFile(path.c_str()), 1);
  kw::logPrint("before the error\n");
  EXPECT_THROW(kw::throwError("TX::op -> %s", "failed"), kw::Exception);
  EXPECT_NE(readFile(path).find("before the error\r\nTX::op -> failed\r\n"), std::string::npos);
  kw::logPrint("end of a command\n");
  kw::flushLog();
  EXPECT_NE(readFile(path).find("TX::op -> failed\r\nend of a command\r\n"), std::string::npos);

  kw::logPrint("left alone\n");
  const auto start = std::chrono::steady_clock::now();
  while (readFile(path).find("left alone\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waiting on the file itself
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(readFile(path).find("left alone\r\n"), std::string::npos);
  EXPECT_LT(waited, 2.0);  // a second and the scheduler's slack
  ASSERT_EQ(kw::closeLogFile(), 0);
  std::remove(path.c_str());
}

// A second close leaves standard output open; opening a new log closes the old one first.
TEST(LogFile, ReopenClosesTheOldLogAndASecondCloseKeepsStandardOutput) {
  std::string first = testing::TempDir() + "/vx_log_first_" + std::to_string(::getpid()) + ".log";
  std::string second = testing::TempDir() + "/vx_log_second_" + std::to_string(::getpid()) + ".log";
  ASSERT_EQ(kw::openLogFile(first.c_str()), 1);
  kw::logPrint("into the first\n");
  ASSERT_EQ(kw::openLogFile(second.c_str()), 1);
  kw::logPrint("into the second\n");
  ASSERT_EQ(kw::closeLogFile(), 0);
  EXPECT_EQ(kw::closeLogFile(), 0);
  EXPECT_EQ(kw::logTarget(), stdout);
  EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
  EXPECT_EQ(std::fputs("", stdout) >= 0 && std::fflush(stdout) == 0, true);
  std::string one = readFile(first), two = readFile(second);
  EXPECT_NE(one.find("into the first\r\n"), std::string::npos);
  EXPECT_EQ(one.find("into the second"), std::string::npos);
  EXPECT_NE(two.find("into the second\r\n"), std::string::npos);
  std::remove(first.c_str());
  std::remove(second.c_str());
}

// ---------------------------------------------------------------- the log in a process of its own

// A run of this test program in a process of its own, running the current test again with
// VX_LOG_CHILD set to what it is to do (the test then does the child's part, see childPart);
// its standard input is a pipe held open by the parent (the child waits on it), descriptor 3
// a pipe on which it says it is ready. The three signals start at their default action, as
// in a program started from a desktop or a shell.
struct TChild {
  pid_t pid = -1;
  int ready = -1;  // read end
  int hold = -1;   // write end of the child's standard input

  TChild(const std::string& kind, const std::string& logPath) {
    int readyPipe[2], holdPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0 || ::pipe2(holdPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, holdPipe[0], 0);
    posix_spawn_file_actions_adddup2(&files, readyPipe[1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<std::string> env = {"VX_LOG_CHILD=" + kind, "VX_LOG_CHILD_PATH=" + logPath};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VX_LOG_CHILD", 12) != 0) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, self, &files, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    ::close(readyPipe[1]);
    ::close(holdPipe[0]);
    ready = readyPipe[0];
    hold = holdPipe[1];
  }
  ~TChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (ready >= 0) ::close(ready);
    if (hold >= 0) ::close(hold);
  }
  // True once the child has said it is ready (false when it ended first).
  bool waitReady() {
    char c = 0;
    return ::read(ready, &c, 1) == 1;
  }
  // The child's wait status once it has ended, or -1 when it has not within the time.
  int waitEnd(int seconds) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int ready = ::poll(&p, 1, seconds * 1000);
      ::close(pidfd);
      if (ready == 0) return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return status;
  }
};

// The child's part, when this process is one (VX_LOG_CHILD is set): "signal" logs lines and
// waits to be ended by a signal; "race" closes and opens the log on two threads at once, many
// times over, while a third logs. False in the parent.
bool childPart() {
  const char* kind = std::getenv("VX_LOG_CHILD");
  const char* path = std::getenv("VX_LOG_CHILD_PATH");
  if (!kind || !path) return false;
  if (std::string(kind) == "signal") {
    if (kw::openLogFile(path) != 1) _exit(2);
    for (int i = 1; i <= 300; ++i) kw::logPrint("line %d of the last second\n", i);
    kw::logPrint("the last line\n");
    if (::write(3, "r", 1) != 1) _exit(2);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    _exit(3);  // the signal never came
  }
  if (std::string(kind) == "race") {
    const std::string second = std::string(path) + ".2";
    std::atomic<bool> done{false};
    std::thread logger([&] {
      for (int i = 0; !done.load(); ++i) kw::logPrint("logged while the log changes %d\n", i);
    });
    for (int round = 0; round < 300; ++round) {
      if (kw::openLogFile(path) != 1) _exit(2);
      std::latch start(2);
      std::thread closer([&] {
        start.arrive_and_wait();
        kw::closeLogFile();
      });
      std::thread opener([&] {
        start.arrive_and_wait();
        kw::openLogFile(second.c_str());
      });
      closer.join();
      opener.join();
    }
    done.store(true);
    logger.join();
    kw::closeLogFile();
  }
  return true;
}

// Log lines still pending when the program is ended by SIGTERM (kill, shut-down), SIGINT
// (Ctrl+C) or SIGHUP (logout) reach the file, and the program ends by that signal.
TEST(LogFile, PendingLinesReachTheFileWhenTheProgramIsEndedBySignal) {
  if (childPart()) return;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string path = testing::TempDir() + "/vx_log_signal_" + std::to_string(::getpid()) + ".log";
    std::remove(path.c_str());
    TChild child("signal", path);
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.waitReady());
    ASSERT_EQ(::kill(child.pid, sig), 0);
    const int status = child.waitEnd(60);
    ASSERT_NE(status, -1) << "the child did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    const std::string log = readFile(path);
    std::string lines;
    for (int i = 1; i <= 300; ++i) lines += "line " + std::to_string(i) + " of the last second\r\n";
    lines += "the last line\r\n";
    ASSERT_GE(log.size(), lines.size());
    EXPECT_EQ(log.substr(log.size() - lines.size()), lines);
    EXPECT_EQ(log.find("LogFile terminated"), std::string::npos);
    std::remove(path.c_str());
  }
}

// Closing the log on one thread while another opens it, with a third logging all the while,
// ends every time (the flusher of the new log never keeps the old one from stopping).
TEST(LogFile, CloseRacingAnOpenOnAnotherThreadEnds) {
  if (childPart()) return;
  const std::string path = testing::TempDir() + "/vx_log_race_" + std::to_string(::getpid()) + ".log";
  TChild child("race", path);
  ASSERT_GT(child.pid, 0);
  const int status = child.waitEnd(120);
  EXPECT_NE(status, -1) << "closing the log while opening it on another thread hung";
  if (status != -1) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  std::remove(path.c_str());
  std::remove((path + ".2").c_str());
}

}  // namespace
