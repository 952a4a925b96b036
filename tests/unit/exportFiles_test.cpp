// The files other programs read: the text and JSON exports are UTF-8 for a strict reader,
// while data files keep the program's Windows-1252 bytes.
#include <gtest/gtest.h>
#include <iconv.h>
#include <nlohmann/json.hpp>

#include <string>

#include "CapturedLog.h"
#include "StrictReaders.h"
#include "core/kwJSON.h"
#include "exports/kwJsonExport.h"
#include "records/kwNTable.h"
#include "records/kwRecords.h"
#include "items/kwTavoItems.h"
#include "exports/kwTextExport.h"
#include "exports/kwUtf8Stream.h"
#include "vxSamples.h"

using namespace verdanix;
using vxtest::readFile;

namespace {

// The system's own Windows-1252 decoder, as the reference of the conversion.
std::string systemUtf8(const std::string& cp1252) {
  iconv_t cd = iconv_open("UTF-8", "WINDOWS-1252");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = cp1252;
  std::string out(3 * in.size() + 3, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

const char kLeaves[] = "Bl\xE4tter \x8C und \xC9pi";  // "Blätter Œ und Épi" in Windows-1252
const char kLeavesUtf8[] = "Bl\xC3\xA4tter \xC5\x92 und \xC3\x89pi";

// Three measurements of a record with descriptions: a temperature, an N reading whose key
// the (empty) calibration table lacks, and a second temperature.
struct Measurements {
  Measurements() {
    vxsamples::ImageWriter w;
    vxsamples::When t{2024, 5, 17, 10, 0, 0};
    w.time(t).sensor(48, 21.5f).time(vxsamples::addSeconds(t, 60)).nitrogen(99, 0.5f);
    w.time(vxsamples::addSeconds(t, 120)).sensor(48, 22.0f);
    const auto& b = w.bytes();
    const int n = static_cast<int>(b.size());
    record = kw::TRef<TVerdanixRecord16>(new TVerdanixRecord16(TVxData::copyImage(b.data(), n), n, nullptr));
    record->setDescription(0, kLeaves);
    TVerdanixTime times[3] = {TVerdanixTime::pack(2024, 5, 17, 10, 0, 0), TVerdanixTime::pack(2024, 5, 17, 10, 1, 0),
                              TVerdanixTime::pack(2024, 5, 17, 10, 2, 0)};
    TTavoItem* items[3] = {&first, &n18, &second};
    for (int i = 0; i < 3; ++i) {
      datasets[i] = new TTavoDataset(&times[i], new TDescription(record.get(), i));
      datasets[i]->add(items[i]);
      list.push_back(datasets[i]);
    }
  }
  ~Measurements() {
    for (TTavoDataset* d : datasets) {
      d->items.clear();
      d->release();
    }
  }
  kw::TRef<TVerdanixRecord16> record;
  TNTable table;
  TFloatData first{48, 21.5f}, second{48, 22.0f};
  TNData n18{99, 0.5f, &table};
  TTavoDataset* datasets[3] = {};
  TDataList list;
};

}  // namespace

TEST(ExportFiles, TheUtf8StreamWritesWhatTheSystemDecoderReads) {
  vxtest::TempFolder dir;
  // Every byte the code page defines, then a text longer than the stream's slices.
  std::string all;
  for (int b = 1; b < 256; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all += static_cast<char>(b);
  const std::string degrees(70000, '\xB0');
  const std::string path = dir.file("out.txt");
  {
    kw::TUtf8FStream out(path);
    EXPECT_EQ(out.write(all.data(), static_cast<int>(all.size())), static_cast<int>(all.size()));
    out.printf("%s [%cC]\n", "Temperature", '\xB0');
    out.write(degrees.data(), static_cast<int>(degrees.size()));
    out.close();
  }
  const std::string file = readFile(path);
  EXPECT_TRUE(vxtest::isStrictUtf8(file));
  EXPECT_NE(file.substr(0, 3), "\xEF\xBB\xBF");  // no byte-order mark
  EXPECT_EQ(file, systemUtf8(all + "Temperature [\xB0" "C]\n" + degrees));
}

TEST(ExportFiles, TheTextExportReadsAsUtf8Table) {
  vxtest::TempFolder dir;
  Measurements m;
  TParameters options;
  options.items = {"Temperature [\xB0" "C]"};
  const std::string path = dir.file("export.txt");
  exportTextFile(path, m.list, "Feld \xE4", options);
  const std::string file = readFile(path);
  ASSERT_TRUE(vxtest::isStrictUtf8(file)) << file;
  EXPECT_NE(file.substr(0, 3), "\xEF\xBB\xBF");
  auto lines = vxtest::readTabTable(file);
  ASSERT_EQ(lines.size(), 7u) << file;
  EXPECT_EQ(lines[2], std::vector<std::string>{"File Name: Feld \xC3\xA4"});
  const std::vector<std::string> header = {"index", "time", "id", "Temperature [\xC2\xB0" "C]", "description"};
  EXPECT_EQ(lines[4], header);
  ASSERT_EQ(lines[5].size(), header.size());
  EXPECT_EQ(lines[5][2], "Temperature [\xC2\xB0" "C]");
  EXPECT_EQ(lines[5][4], kLeavesUtf8);
  EXPECT_EQ(lines[6][0], "3");
}

TEST(ExportFiles, DataFilesKeepTheirWindows1252Bytes) {
  vxtest::TempFolder dir;
  Measurements m;
  const std::string path = dir.file("field.dat");
  m.record->saveTo(path);
  const std::string file = readFile(path);
  EXPECT_NE(file.find(kLeaves), std::string::npos);
  EXPECT_EQ(file.find(kLeavesUtf8), std::string::npos);
}

TEST(JsonExport, AMeasurementThatCannotWriteItselfIsLeftOutAndCounted) {
  vxtest::CapturedLog log;
  Measurements m;
  int leftOut = -1;
  const std::string text = exportJson(m.list, &leftOut);
  EXPECT_EQ(leftOut, 1);
  EXPECT_NE(log.text().find("measurement 2 left out: Unknown id for N-Table"), std::string::npos) << log.text();
  nlohmann::json doc = nlohmann::json::parse(systemUtf8(text));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["type"], "Temperature[\xC2\xB0" "C]");
  EXPECT_EQ(doc[0]["value"], 21.5);
  EXPECT_EQ(doc[0]["description"], kLeavesUtf8);
  EXPECT_EQ(doc[1]["time"], "10:02:00  17.5.2024");
  // The layout of the objects that stay is the layout of an export without the bad one.
  TDataList good = {m.list[0], m.list[2]};
  EXPECT_EQ(exportJson(good), text);
  // Nothing left out: the count is 0; no measurement at all: an empty array.
  exportJson(good, &leftOut);
  EXPECT_EQ(leftOut, 0);
  EXPECT_EQ(exportJson({}), "[\r\n\r\n]");
  TDataList bad = {m.list[1]};
  EXPECT_EQ(exportJson(bad, &leftOut), "[\r\n\r\n]");
  EXPECT_EQ(leftOut, 1);
}
