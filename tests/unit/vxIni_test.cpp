/*
 * Checks TRegIniFile, which maps backslash-separated registry-style keys to ini files under the
 * folder named by VERDANIX_CONFIG_HOME. Reads fall back to the default on any missing, unparsable
 * or unreadable value. Writes rewrite the file but keep the lines they do not own. They refuse
 * texts that would break the format, leave the file as it was when writing fails, and must not
 * lose values written by another process.
 */
#include <gtest/gtest.h>

#include "CapturedLog.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kwUtils.h"
#include "vxIni.h"

namespace {

const char* kMain = "Software\\Ardeno\\Verdanix";
const char* kGeneral = "Software\\Ardeno\\Verdanix\\General";

using vxtest::readFile;
using vxtest::writeFile;

// Each test gets its own empty config folder, and the caller's VERDANIX_CONFIG_HOME is restored
// afterwards.
class IniStore : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmplText = vxtest::tempPattern("vxIni");
    char* tmpl = tmplText.data();
    // mkdtemp rewrites the template in place, so it must be given the writable buffer of the
    // string itself.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    const char* old = std::getenv("VERDANIX_CONFIG_HOME");
    hadOld = old != nullptr;
    if (old) oldHome = old;
    setenv("VERDANIX_CONFIG_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld) setenv("VERDANIX_CONFIG_HOME", oldHome.c_str(), 1);
    else unsetenv("VERDANIX_CONFIG_HOME");
    // The chmod runs first to restore permissions a test removed, such as the mode 0 file, so that
    // rm can delete everything.
    std::system(("chmod -R u+rwx '" + home + "'; rm -rf '" + home + "'").c_str());
  }
  std::string home, oldHome;
  bool hadOld = false;
};

TEST_F(IniStore, KeysMapToFilesAndOpeningCreatesThem) {
  struct Case {
    const char* key;
    const char* file;
  };
  // The leading Software component is dropped, the last component names the file and the ones
  // between become folders; a leading backslash is allowed.
  for (const Case& c : {Case{kMain, "/Ardeno/Verdanix.ini"}, Case{kGeneral, "/Ardeno/Verdanix/General.ini"},
                        Case{"\\Software\\Ardeno\\Other", "/Ardeno/Other.ini"}}) {
    vx::TRegIniFile ini(c.key);
    EXPECT_EQ(ini.fileName(), home + c.file) << c.key;
    struct stat st{};
    // Constructing the object creates the file.
    EXPECT_EQ(stat(ini.fileName().c_str(), &st), 0) << c.key;
  }
  // An empty key, a key with nothing after Software, parent or current-folder components, and
  // empty components all throw.
  for (const char* bad : {"", "Software", "Software\\..\\..\\etc\\x", "Software\\a\\\\b", "Software\\a\\."})
    EXPECT_THROW(vx::TRegIniFile::fileForKey(bad), kw::Exception) << bad;
}

TEST_F(IniStore, MissingOrUnreadableValuesGiveTheDefault) {
  vx::TRegIniFile ini(kMain);
  writeFile(ini.fileName(),
            "[Config]\n"
            "TimeOut=abc\n"
            "Big=99999999999\n"
            "Padded= 7 \n"
            "Negative=-3\n"
            "Two=2\n"
            "Word=yes\n"
            "Empty=\n");
  EXPECT_EQ(ini.readString("Config", "Port", "COM1"), "COM1");
  EXPECT_EQ(ini.readString("Nowhere", "Port", "COM1"), "COM1");
  EXPECT_EQ(ini.readString("Config", "Empty", "x"), "") << "an empty value is a value";
  struct IntCase {
    const char* name;
    int expected;
  };
  // Non-numbers, numbers outside the int range, empty values and missing names all give the
  // default 1; surrounding spaces are trimmed, so " 7 " reads as 7.
  for (const IntCase& c : {IntCase{"TimeOut", 1}, IntCase{"Big", 1}, IntCase{"Padded", 7},
                           IntCase{"Negative", -3}, IntCase{"Empty", 1}, IntCase{"Missing", 1}})
    EXPECT_EQ(ini.readInteger("Config", c.name, 1), c.expected) << c.name;
  EXPECT_TRUE(ini.readBool("Config", "Two", false));
  EXPECT_TRUE(ini.readBool("Config", "Negative", false)) << "any non-zero number is on";
  // A word is not a number, so readBool returns the default whichever it is.
  EXPECT_TRUE(ini.readBool("Config", "Word", true));
  EXPECT_FALSE(ini.readBool("Config", "Word", false));
  EXPECT_TRUE(ini.readBool("Config", "Missing", true));

  // A file that cannot be read at all gives defaults too.
  if (geteuid() != 0) {
    chmod(ini.fileName().c_str(), 0);
    EXPECT_EQ(ini.readInteger("Config", "Negative", 5), 5);
  }
}

TEST_F(IniStore, ValuesRoundTripAsText) {
  {
    vx::TRegIniFile general(kGeneral);
    general.writeBool("AfterDownload", "MemoryErase", true);
    general.writeBool("Data", "Inverted", false);
    general.writeBool("Data", "AddToOpened", true);
    vx::TRegIniFile config(kMain);
    config.writeInteger("Config", "TimeOut", 20);
    config.writeString("Config", "Port", "\\\\.\\COM3");
    // Leading spaces, '=', ';', brackets, a non-ASCII byte and a trailing carriage return are all
    // stored as written.
    config.writeString("Config", "DataPath", "  /home/u/a=b;[c] \xB0\r");
    config.writeString("Config", "Mode", "");
    config.writeInteger("Config", "TimeOut", -7);  // replaces the line
  }
  // Booleans are written as 1 and 0, and sections are separated by one blank line.
  EXPECT_EQ(readFile(home + "/Ardeno/Verdanix/General.ini"),
            "[AfterDownload]\nMemoryErase=1\n\n[Data]\nInverted=0\nAddToOpened=1\n");
  // The second TimeOut write replaced the first line in place rather than adding another.
  EXPECT_EQ(readFile(home + "/Ardeno/Verdanix.ini"),
            "[Config]\nTimeOut=-7\nPort=\\\\.\\COM3\nDataPath=  /home/u/a=b;[c] \xB0\r\nMode=\n");

  vx::TRegIniFile config(kMain);
  EXPECT_EQ(config.readInteger("Config", "TimeOut", 1), -7);
  EXPECT_EQ(config.readString("config", "PORT", ""), "\\\\.\\COM3") << "names ignore ASCII case";
  EXPECT_EQ(config.readString("Config", "DataPath", ""), "  /home/u/a=b;[c] \xB0\r");
  EXPECT_EQ(config.readString("Config", "Mode", "x"), "");
  vx::TRegIniFile general(kGeneral);
  EXPECT_TRUE(general.readBool("AfterDownload", "MemoryErase", false));
  EXPECT_FALSE(general.readBool("Data", "Inverted", true));
  EXPECT_EQ(general.readSections(), (std::vector<std::string>{"AfterDownload", "Data"}));
  // readSection matches the section name ignoring case and lists the names in file order.
  EXPECT_EQ(general.readSection("data"), (std::vector<std::string>{"Inverted", "AddToOpened"}));
  EXPECT_TRUE(general.valueExists("Data", "Inverted"));
  EXPECT_FALSE(general.valueExists("Data", "Single"));

  general.deleteKey("Data", "Inverted");
  general.eraseSection("AfterDownload");
  // Erasing the first section also removes the blank line that followed it.
  EXPECT_EQ(readFile(general.fileName()), "[Data]\nAddToOpened=1\n");
  EXPECT_FALSE(general.sectionExists("AfterDownload"));
}

TEST_F(IniStore, ForeignLinesSurviveARewrite) {
  vx::TRegIniFile ini(kMain);
  // Lines before any section, comments, a CRLF header, lines without '=', binary bytes and a last
  // line without a newline must all survive a rewrite.
  const std::string original =
      "stray=before any section\n"
      "; a comment\n"
      "[Config]\r\n"
      "garbage line without equals\n"
      "  Port = COM9\n"
      "\n"
      "[Export10]\n"
      "\x01\x02\xff\n"
      "SelectOnly=1";
  writeFile(ini.fileName(), original);
  // Spaces around the name are dropped, but the value starts right after '=', so its leading space
  // stays.
  EXPECT_EQ(ini.readString("Config", "Port", ""), " COM9") << "names are trimmed, values kept as written";
  EXPECT_TRUE(ini.readBool("Export10", "SelectOnly", false));
  // Lines before the first section belong to no section, not even the empty one.
  EXPECT_EQ(ini.readString("", "stray", "none"), "none");

  ini.writeString("Config", "Mode", "baud=57600 parity=N data=8 stop=1");
  ini.writeString("Config", "Port", "COM1");
  // Rewriting Port normalises only that line. Mode is added after the section's last entry and
  // before the blank line, and a newline is added to the final line.
  EXPECT_EQ(readFile(ini.fileName()),
            "stray=before any section\n"
            "; a comment\n"
            "[Config]\r\n"
            "garbage line without equals\n"
            "Port=COM1\n"
            "Mode=baud=57600 parity=N data=8 stop=1\n"
            "\n"
            "[Export10]\n"
            "\x01\x02\xff\n"
            "SelectOnly=1\n");
  EXPECT_EQ(ini.readString("Config", "Mode", ""), "baud=57600 parity=N data=8 stop=1");
}

TEST_F(IniStore, RefusedTextsChangeNothing) {
  vx::TRegIniFile ini(kMain);
  ini.writeString("Config", "Port", "COM1");
  const std::string before = readFile(ini.fileName());
  struct Case {
    const char* section;
    const char* name;
    const char* value;
  };
  // These are rejected: a newline in a value, a name with '=' or starting with '[', ';' or a
  // space, an empty name or section, and ']' in a section.
  for (const Case& c : {Case{"Config", "Port", "a\nb"}, Case{"Config", "a=b", "x"}, Case{"Config", "", "x"},
                        Case{"Config", "[x", "]"}, Case{"Config", " Port", "x"}, Case{"Con]fig", "Port", "x"},
                        Case{"", "Port", "x"}, Case{"Config", ";Port", "x"}})
    EXPECT_THROW(ini.writeString(c.section, c.name, c.value), kw::Exception) << c.section << "/" << c.name;
  EXPECT_EQ(readFile(ini.fileName()), before);
}

TEST_F(IniStore, FailedWriteThrowsAndKeepsTheFile) {
  vx::TRegIniFile ini(kMain);
  ini.writeString("Config", "Port", "COM1");
  // A file-size limit stands for a full disk.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 1024 bytes is too small for a file holding a 5000-byte value, and with SIGXFSZ ignored, going
  // past it makes the write fail instead of killing the process.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    ini.writeString("Config", "DataPath", std::string(5000, 'p'));
  } catch (const kw::Exception&) {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(threw);
  // The earlier contents must survive the failed write.
  EXPECT_EQ(readFile(ini.fileName()), "[Config]\nPort=COM1\n");
}

TEST_F(IniStore, TwoWritingProcessesKeepEachOthersValues) {
  vx::TRegIniFile(kMain).writeString("Config", "Port", "COM1");
  constexpr int kValues = 40;
  std::vector<pid_t> children;
  // Each child writes 40 values to its own section; the parent then checks that Port and the
  // values of both children are all present.
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        vx::TRegIniFile ini(kMain);
        for (int i = 0; i < kValues; ++i)
          ini.writeInteger(writer == 0 ? "A" : "B", "v" + std::to_string(i), writer * 1000 + i);
      } catch (...) {
        rc = 1;
      }
      // _exit skips the test framework's exit handlers in the child, and a nonzero code reports
      // any exception to the parent.
      _exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  vx::TRegIniFile ini(kMain);
  EXPECT_EQ(ini.readString("Config", "Port", ""), "COM1");
  for (int i = 0; i < kValues; ++i) {
    EXPECT_EQ(ini.readInteger("A", "v" + std::to_string(i), -1), i);
    EXPECT_EQ(ini.readInteger("B", "v" + std::to_string(i), -1), 1000 + i);
  }
}

}  // namespace
