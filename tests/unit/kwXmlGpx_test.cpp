// Real GPX logs from GPS receivers: none may crash the reader, and every accepted one
// must yield all of its track points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kwUtils.h"
#include "kwXml.h"

namespace {

namespace fs = std::filesystem;

// The folder of real GPX files: VX_SHARED_DIR, else the shared/ folder beside the checkout.
fs::path gpxFolder() {
  std::vector<fs::path> roots;
  if (const char* env = std::getenv("VX_SHARED_DIR")) roots.emplace_back(env);
  roots.push_back(fs::path(VX_SOURCE_DIR) / ".." / "shared");
  roots.push_back(fs::path(VX_SOURCE_DIR) / ".." / ".." / "shared");
  for (const auto& r : roots) {
    std::error_code ec;
    if (fs::is_directory(r / "realdata" / "gpx", ec)) return r / "realdata" / "gpx";
  }
  return {};
}

int countInFile(const fs::path& file, const std::string& needle) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int n = 0;
  for (size_t p = bytes.find(needle); p != std::string::npos; p = bytes.find(needle, p + 1)) ++n;
  return n;
}

// Counts the elements of a name anywhere below node, without recursion.
int countElements(kw::TXmlNode* node, const std::string& name) {
  int n = 0;
  std::vector<kw::TXmlNode*> todo{node};
  while (!todo.empty()) {
    kw::TXmlNode* x = todo.back();
    todo.pop_back();
    for (int i = 0; i < x->count(); ++i) {
      kw::TXmlNode* c = (*x)[i];
      if (c->name == name) ++n;
      todo.push_back(c);
    }
  }
  return n;
}

TEST(XmlRealGpx, EveryFileLoadsOrFailsCleanly) {
  const fs::path folder = gpxFolder();
  if (folder.empty()) GTEST_SKIP() << "no shared/realdata/gpx beside the checkout (set VX_SHARED_DIR)";

  // What each known file gives: "" when it loads, else the reader's message.
  const std::vector<std::pair<std::string, std::string>> known = {
      {"Mojstrovka.gpx", ""},
      {"cerknicko-jezero.gpx", ""},
      {"cerknicko-without-times.gpx", ""},
      {"gpx-with-node-with-comments.gpx", "TXmlReader::parseCdata -> is not implementation"},
      {"route.gpx", ""},
      {"track-with-empty-segment.gpx", ""},
      {"track-with-less-sec-time.gpx", ""},
      {"unicode_with_bom.gpx", ""},
  };
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".gpx") continue;
    ++seen;
    const std::string file = entry.path().filename().string();
    kw::TXmlTree tree;
    std::string error;
    try {
      tree.loadFromFile(entry.path().string());
    } catch (const kw::Exception& e) {
      error = e.what();
    }
    for (const auto& k : known)
      if (k.first == file) {
        EXPECT_EQ(error, k.second) << file;
      }
    if (!error.empty()) continue;
    EXPECT_GE(tree.indexOf("gpx"), 0) << file;
    EXPECT_EQ(countElements(&tree, "trkpt"), countInFile(entry.path(), "<trkpt")) << file;
  }
  EXPECT_GE(seen, static_cast<int>(known.size()));
}

}  // namespace
