// main() of the GUI test executables: one QApplication on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The program's private folder (dumps of unreadable images and the like) goes to a folder
  // of this process, never into the user's own state folder.
  std::string privateFolder;
  if (!std::getenv("VERDANIX_TEMP")) {
    const char* tmp = std::getenv("TMPDIR");
    std::string patternText = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxgui-XXXXXX";
    char* pattern = patternText.data();
    if (::mkdtemp(pattern)) {
      privateFolder = pattern;
      setenv("VERDANIX_TEMP", pattern, 1);
    }
  }
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  const int result = RUN_ALL_TESTS();
  if (!privateFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(privateFolder, ec);
  }
  return result;
}
