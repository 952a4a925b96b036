#include "link/kwVxDevice.h"

#include <gtest/gtest.h>

#include "CapturedLog.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include "records/kwRecords.h"
#include "vxFakeInstrument.h"
#include "vxSamples.h"

using verdanix::TVerdanix;
using vxtest::FakeInstrument;
using Strings = std::vector<std::string>;

namespace {
const char* kLine = "baud=57600 parity=N data=8 stop=1";

std::string z(const char* s) { return FakeInstrument::text(s); }

// An instrument with a small memory: answers MS, ML, CT and MR; `override` may answer first.
struct Instrument {
  std::string memory;
  std::string ml = "300";
  std::string identity = "Verdanix-0001";  // "WH"
  std::string version = "1.1.1.0";         // "VE"
  std::string table;  // the CT reply
  std::map<int, int> badSums;  // block start -> how many answers carry a wrong checksum
  std::function<std::string(const std::string&)> override;
  FakeInstrument far{[this](const std::string& c) { return answer(c); }};
  verdanix::TSerial port;

  Instrument() {
    // 20 measurements of 15 bytes: a time, an Fo and an Ft record each
    vxsamples::ImageWriter w;
    vxsamples::When when{2024, 5, 17, 14, 30, 0};
    for (int i = 0; i < 20; ++i) w.time(vxsamples::addSeconds(when, 60 * i)).fo16(3000 + i, 100).ft16(3000, 200 + i);
    memory.assign(w.bytes().begin(), w.bytes().end());
    EXPECT_TRUE(port.open(far.path(), kLine));
  }
  std::string answer(const std::string& c) {
    if (override) {
      std::string r = override(c);
      if (!r.empty()) return r == "-" ? "" : r;
    }
    if (c == "WH") return z(identity.c_str());
    if (c == "VE") return z(version.c_str());
    if (c == "MS") return z("4096");
    if (c == "ML") return z(ml.c_str());
    if (c == "CT") return table;
    if (c.rfind("MR", 0) == 0) {
      int s = 0, e = 0;
      std::sscanf(c.c_str(), "MR%d:%d", &s, &e);
      int wrong = 0;
      if (badSums[s] > 0) {
        --badSums[s];
        wrong = 1;
      }
      return FakeInstrument::block(memory.substr(size_t(s), size_t(e - s)), wrong);
    }
    return "";
  }
};

}  // namespace

TEST(VxDeviceFields, VersionAndIdentificationFields) {
  struct V {
    const char* text;
    int generation, format;
  } versions[] = {{"1.1.1.0", 11, 10}, {"1.3.1.6", 13, 16}, {"1.2.1.7", 12, 17}, {"", 0, 0}, {"2", 20, 0}, {"x.y", 0, 0},
                  {"99999999999.9.9.9", 10000009, 99}};  // huge fields do not overflow
  for (const V& v : versions) {
    EXPECT_EQ(verdanix::generationOf(v.text), v.generation) << v.text;
    EXPECT_EQ(verdanix::recordFormatOf(v.text), v.format) << v.text;
  }
  struct F {
    const char* reply;
    bool busy, boot;
  } fields[] = {{"Verdanix-Busy", true, false}, {"Verdanix Busy", true, false}, {"-Verdanix-Busy", false, false},
                {"Verdanix-busy", false, false}, {"Verdanix-Boot", false, true}, {"Verdanix-0001", false, false},
                {"", false, false},              {"Verdanix--Busy", true, false}};
  for (const F& f : fields) {
    EXPECT_EQ(verdanix::hasBusyField(f.reply), f.busy) << f.reply;
    EXPECT_EQ(verdanix::hasBootField(f.reply), f.boot) << f.reply;
  }
}

TEST(VxDevice, ConstructionAsksSizeLastAddressAndTableForGeneration13Only) {
  Instrument in;
  in.table = FakeInstrument::tableEntry(5, "Wheat", 0.25f) + FakeInstrument::tableEntry(9, "Maize", 3.0f) + FakeInstrument::tableEntry(5, "Barley", 1.5f) + std::string(1, '\0');
  in.version = "1.3.1.6";
  TVerdanix g13(&in.port, "Verdanix-0001", "1.3.1.6");
  // Each number is confirmed by a probe behind it, and the table is read until two readings agree.
  EXPECT_EQ(in.far.commands(), (Strings{"MS", "VE", "ML", "VE", "CT", "VE", "CT", "WH"}));
  EXPECT_EQ(g13.memSize(), 4096);
  EXPECT_EQ(g13.memLast(), 300);
  ASSERT_EQ(g13.table().count(), 2);
  EXPECT_EQ(g13.table().get(5).PlantName, "Barley");  // a later entry replaces the earlier
  EXPECT_EQ(g13.table().get(9).Koef[0], 3.0f);
  EXPECT_EQ(g13.table().get(9).Koef[2], -2.5f);
  EXPECT_EQ(g13.table().get(9).DataType, 2);
  EXPECT_TRUE(g13.supports(verdanix::kOnlineControl));
  EXPECT_TRUE(g13.supports(verdanix::kDownload));

  in.version = "1.1.1.0";
  TVerdanix g11(&in.port, "Verdanix-0001", "1.1.1.0");
  EXPECT_EQ(in.far.commands().size(), 12u);  // MS and ML only
  EXPECT_TRUE(g11.table().isEmpty());
  EXPECT_FALSE(g11.supports(verdanix::kCalibrationTable));

  TVerdanix boot(&in.port, "Verdanix-Boot", "1.3.1.6");
  EXPECT_TRUE(boot.bootFlag());
  EXPECT_FALSE(boot.supports(verdanix::kDownload));
  EXPECT_FALSE(boot.supports(verdanix::kMemoryErase));
  EXPECT_TRUE(boot.supports(verdanix::kFirmwareUpload));
  EXPECT_EQ(in.far.commands().size(), 14u);  // no table in boot mode, and no probes its answers are known of
}

TEST(VxDevice, TheLastUsedAddressIsBounded) {
  struct Case {
    const char* ml;
    int expected;
  } cases[] = {{"300", 300}, {"4096", 4096}, {"-5", 0}, {"99999999999", 0}, {"67108865", 0}, {"abc", 0}, {"", 0},
               {"3x0", 0},  // no number, though its head is one
               // more than "MS" says: the data are there, the size was wrong
               {"4097", 4097}, {"67108864", 67108864}};
  Instrument in;
  vxtest::LogCapture log;
  for (const Case& c : cases) {
    in.ml = c.ml;
    TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
    EXPECT_EQ(d.memLast(), c.expected) << c.ml;
    EXPECT_EQ(d.supports(verdanix::kDownload), c.expected != 0) << c.ml;
  }
  EXPECT_TRUE(log.contains("memLast -> \"-5\" is no number\n"));
  EXPECT_TRUE(log.contains("memLast out of range: 99999999999\n"));
  in.ml = "4097";
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  EXPECT_EQ(d.memSize(), 4097);  // the size takes the last used address
  // A silent "MS": the fallback size does not hide a full memory.
  in.override = [](const std::string& c) { return c == "MS" ? std::string("-") : std::string(); };
  in.ml = "3000";
  TVerdanix silent(&in.port, "Verdanix-0001", "1.1.1.0");
  EXPECT_EQ(silent.memLast(), 3000);
  EXPECT_EQ(silent.memSize(), 3000);
  EXPECT_TRUE(silent.supports(verdanix::kDownload));
  EXPECT_TRUE(log.contains("MS -> no answer\n"));
}

TEST(VxDevice, MemoryIsReadInChecksummedBlocksWithRetries) {
  Instrument in;
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  in.badSums[256] = 3;  // the second block is answered wrongly three times
  std::string image(300, '\0');
  Strings progress;
  vxtest::LogCapture log;
  d.setIdentification("Verdanix-0001");
  ASSERT_TRUE(d.readMemory(reinterpret_cast<unsigned char*>(image.data()), 0, 300));
  EXPECT_EQ(image, in.memory);
  // A probe ("VE" and "WH" in turn, answers known) before the blocks; a failed block makes the
  // line come back in step through a probe, and the blocks since the last one taken are read
  // again, a block at a time. Each run is taken once a second probe is in step: at once on a
  // troubled line and after the last run, else after the next run.
  const std::string first("MR0:256\0", 8), second("MR256:300\0", 10);
  Strings expected = {"MS", "VE", "ML", "VE", "VE"};
  for (const std::string& step : {first, second, std::string("WH"), first, std::string("VE"), std::string("WH"),
                                  second, std::string("VE"), second, std::string("WH"), second, std::string("VE"),
                                  std::string("WH")}) {
    expected.push_back(step);
    if (step.rfind("MR", 0) == 0) expected.push_back("OK");
  }
  ASSERT_TRUE(in.far.waitForTranscript(expected.size()));
  EXPECT_EQ(in.far.transcript(), expected);
  EXPECT_EQ(log.count("error in suma\n"), 3u);
  EXPECT_EQ(log.count("suma is ok\n"), 3u);

  // Ten wrong answers in a row give up on the block: ten requests of it, a probe before each.
  size_t before = in.far.commands().size();
  in.badSums[0] = 10;
  EXPECT_FALSE(d.readMemory(reinterpret_cast<unsigned char*>(image.data()), 0, 300));
  Strings tail = in.far.commands();
  tail.erase(tail.begin(), tail.begin() + long(before));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), first), 10);
  EXPECT_EQ(tail.size(), 20u);
  EXPECT_EQ(d.failureCause(), "The instrument's answers stayed damaged at 0%.");
}

TEST(VxDevice, DownloadReportsProgressPerBlockAndRefusesWhatItCannotRead) {
  std::vector<int> seen;
  struct Case {
    const char* version;
    const char* ml;
    const char* cause;  // what the log says
  } refused[] = {{"1.2.1.7", "300", "download -> record format 17 is not supported\n"},
                 {"1.1.1.0", "0", "download -> nothing to read (last used address 0)\n"},
                 {"1.0.0.9", "300", "download -> record format 9 is not supported\n"}};
  for (const Case& c : refused) {
    Instrument in;
    in.ml = c.ml;
    TVerdanix d(&in.port, "Verdanix-0001", c.version);
    size_t before = in.far.transcript().size();
    vxtest::LogCapture log;
    EXPECT_EQ(d.download([&](int p) { seen.push_back(p); }), nullptr) << c.version;
    EXPECT_EQ(in.far.transcript().size(), before) << "no traffic for " << c.version;
    EXPECT_TRUE(log.contains(c.cause)) << c.version;
  }
  EXPECT_TRUE(seen.empty());
  // A memory said to be empty, and an "ML" that gave no number, which says nothing of it.
  for (const auto& [ml, cause] : {std::pair<const char*, const char*>{"0", "The instrument's memory is empty."},
                                  {"3x0", "The instrument did not say how much of its memory is used."}}) {
    Instrument in;
    in.ml = ml;
    TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
    EXPECT_EQ(d.download(nullptr), nullptr) << ml;
    EXPECT_EQ(d.failureCause(), cause) << ml;
  }

  Instrument in;
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  vxtest::LogCapture log;
  in.badSums[0] = 10;
  EXPECT_EQ(d.download([&](int p) { seen.push_back(p); }), nullptr);
  EXPECT_TRUE(log.contains("error in download\n"));
}

TEST(VxDevice, DownloadMakesAModifiedRecordOfTheFormatWithProgressPerBlock) {
  struct Case {
    const char* version;
    bool hasTable;  // from format 12 on the record copies the calibration table
    const char* cls;
  } cases[] = {{"1.1.1.0", false, "TVerdanixRecord10a"},
               {"1.1.1.1", false, "TVerdanixRecord11"},
               {"1.3.1.2", true, "TVerdanixRecord12"},
               {"1.3.1.6", true, "TVerdanixRecord16"}};
  for (const Case& c : cases) {
    Instrument in;
    in.table = FakeInstrument::tableEntry(7, "Wheat", 0.5f) + std::string(1, '\0');
    in.version = c.version;
    TVerdanix d(&in.port, "Verdanix-0001", c.version);
    std::vector<int> seen;
    verdanix::TVxData* record = d.download([&](int p) { seen.push_back(p); });
    ASSERT_NE(record, nullptr) << c.version;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record->image), size_t(record->length)), in.memory);
    EXPECT_TRUE(record->modified);
    EXPECT_EQ(seen, (std::vector<int>{85, 100}));  // after MR0:256 and MR256:300
    auto* r10a = dynamic_cast<verdanix::TVerdanixRecord10a*>(record);
    ASSERT_NE(r10a, nullptr);
    EXPECT_EQ(r10a->descriptions.size(), 20u);
    auto* r12 = dynamic_cast<verdanix::TVerdanixRecord12*>(record);
    EXPECT_EQ(r12 != nullptr, c.hasTable) << c.version;
    if (r12) {
      EXPECT_EQ(r12->nTable()->count(), 1) << c.version;
    }
    std::string name = record->className();
    EXPECT_EQ(name.substr(name.rfind(':') + 1), c.cls);
    record->release();
  }
}

TEST(VxDevice, AnUnreadableImageGivesNoRecord) {
  Instrument in;
  in.memory = std::string(300, '\x77');  // no record starts with 0x77
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  vxtest::LogCapture log;
  EXPECT_EQ(d.download(nullptr), nullptr);
  EXPECT_TRUE(log.contains("download -> the memory image is not readable"));
}

TEST(VxDevice, AHangUpEndsTheReadAtOnce) {
  Instrument in;
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  in.override = [&](const std::string& c) -> std::string {
    if (c.rfind("MR256", 0) == 0) {
      in.far.hangUpAfterReply();
      return in.memory.substr(256, 10);  // a part of the block, then the line is gone
    }
    return "";
  };
  std::string image(300, '\0');
  vxtest::LogCapture log;
  EXPECT_FALSE(d.readMemory(reinterpret_cast<unsigned char*>(image.data()), 0, 300));
  EXPECT_EQ(log.count("MR256:300\n"), 1u);  // no retries on a lost line
  EXPECT_TRUE(log.contains("the port is lost"));
  EXPECT_FALSE(log.contains("Timeout in read byte"));
}

TEST(VxDevice, TableCutAfterTheVersionTextLeavesItEmpty) {
  Instrument in;
  std::string entry = FakeInstrument::tableEntry(3, "Rice", 1.0f);
  in.table = FakeInstrument::tableEntry(1, "Oat", 2.0f) + entry.substr(0, entry.find("1.0") + 4);
  vxtest::LogCapture log;
  TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
  EXPECT_TRUE(d.table().isEmpty());
  EXPECT_TRUE(log.contains("function readTable -> read DataType failed \n"));
}

TEST(CalibrationTableReply, ReadsTheInstrumentsWireForm) {
  vxsamples::Bytes bytes = vxsamples::calibrationTableReply();
  std::vector<vxsamples::TableEntry> entries = vxsamples::demoTable();
  verdanix::TBytesReply reply(bytes.data(), bytes.size());
  verdanix::TNTable table;
  verdanix::parseCalibrationTable(reply, table);
  ASSERT_EQ(table.count(), int(entries.size()));
  for (const auto& e : entries) {
    verdanix::TNTable::DATA d = table.get(static_cast<unsigned char>(e.id));
    EXPECT_EQ(d.PlantName, e.plant);
    EXPECT_EQ(d.PartName, e.part);
    EXPECT_EQ(d.ResultName, e.result);
    EXPECT_EQ(d.SourceName, e.source);
    EXPECT_EQ(d.Version, e.version);
    EXPECT_EQ(d.DataType, e.dataType);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d.Koef[k], e.koef[k]);
  }
  // Every cut of the reply fails with the item where it ends; none crashes or keeps going.
  for (size_t n = 0; n < bytes.size(); ++n) {
    verdanix::TBytesReply part(bytes.data(), n);
    verdanix::TNTable t;
    EXPECT_THROW(verdanix::parseCalibrationTable(part, t), kw::Exception) << n;
  }
  // A stream of entries without an end stops at the entry cap.
  std::string endless;
  for (int i = 0; i < verdanix::kMaxTableEntries + 5; ++i) endless += FakeInstrument::tableEntry(static_cast<unsigned char>(i % 255 + 1), "P", 1.0f);
  verdanix::TBytesReply many(endless.data(), endless.size());
  verdanix::TNTable t;
  EXPECT_THROW(verdanix::parseCalibrationTable(many, t), kw::Exception);
}

TEST(VxDevice, EraseAnswers) {
  // A refusal is told as one; an erase whose status never came is sent again, and then the
  // memory may be erased: it is not said to be still full.
  struct Case {
    const char* answer;
    bool ok, unknown;
    int sent;
  } cases[] = {{"OK", true, false, 1}, {"EW", false, false, 1}, {"ER", false, false, 1}, {"XY", false, true, 3}};
  Instrument in;
  std::string status;
  in.override = [&](const std::string& c) { return c == "ME" ? status : std::string(); };
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  for (const Case& c : cases) {
    status = c.answer;
    vxtest::LogCapture log;
    const size_t before = in.far.commands().size();
    EXPECT_EQ(d.memoryErase(), c.ok) << c.answer;
    EXPECT_EQ(log.contains("Command ME failed\n"), !c.ok) << c.answer;
    EXPECT_EQ(d.eraseUnknown(), c.unknown) << c.answer;
    EXPECT_EQ(d.failureCause().find("may have been erased") != std::string::npos, c.unknown) << d.failureCause();
    Strings tail = in.far.commands();
    tail.erase(tail.begin(), tail.begin() + long(before));
    // Each status is confirmed by the probe behind it ("VE" and "WH" in turn).
    Strings expected;
    for (int k = 0; k < c.sent; ++k) expected.insert(expected.end(), {"ME", k % 2 ? "WH" : "VE"});
    EXPECT_EQ(tail, expected) << c.answer;
  }
}

// The late answer of an earlier command waits on the line when a query or the erase goes out:
// it is never taken for the answer. Were it read, the memory size or the last used address
// (what a download reads and an erase after it compares) would be another command's number, the
// calibration table would be made of it, and an erase the instrument never heard would count as
// done. What waits is dropped and the line brought in step by a probe before the command.
TEST(VxDevice, AnAnswerWaitingBeforeACommandIsNeverItsAnswer) {
  struct Case {
    const char* command;
    std::string waiting;
    std::function<std::string(Instrument& in, const std::function<void()>& wait)> outcome;
    std::string expected;
  } cases[] = {
      {"MS", z("8192"),
       [](Instrument& in, const std::function<void()>& wait) {
         wait();
         TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
         return std::to_string(d.memSize());
       },
       "4096"},
      {"ML", z("9999"),
       [](Instrument& in, const std::function<void()>& wait) {
         TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
         wait();
         d.refresh();
         return std::to_string(d.memLast()) + " of " + std::to_string(d.memSize());
       },
       "300 of 4096"},
      {"CT", z("300"),
       [](Instrument& in, const std::function<void()>& wait) {
         in.version = "1.3.1.6";
         in.table = FakeInstrument::tableEntry(5, "Wheat", 0.25f) + FakeInstrument::tableEntry(9, "Maize", 3.0f) + std::string(1, '\0');
         TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
         wait();
         d.readTable();
         std::string entries;
         for (const auto& [id, entry] : d.table().items()) entries += " " + std::to_string(id) + " " + entry.PlantName;
         return entries;
       },
       " 5 Wheat 9 Maize"},
      {"ME", "OK",
       [](Instrument& in, const std::function<void()>& wait) {
         in.override = [](const std::string& c) { return c == "ME" ? std::string("EW") : std::string(); };  // refused
         TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
         wait();
         return std::string(d.memoryErase() ? "erased" : "not erased");
       },
       "not erased"},
  };
  for (const Case& c : cases) {
    Instrument in;
    bool waited = false;
    const std::function<void()> wait = [&] {
      in.far.pty().write(c.waiting);
      waited = in.port.waitInput(2000, -1, int(c.waiting.size()), false);
    };
    EXPECT_EQ(c.outcome(in, wait), c.expected) << c.command;
    EXPECT_TRUE(waited) << c.command << ": the late answer was not waiting";
  }
}

// A text of the instrument may be 255 bytes long: each of a table entry's five texts at that
// length, and one byte shorter, is read whole with its zero byte, so that the texts and numbers
// after it, and the entry after it, keep their places.
TEST(VxDevice, TableTextsOfTheLongestLengthAreReadWhole) {
  // Each entry as one line: its id, texts, data type and numbers.
  auto entries = [](const verdanix::TNTable& table) {
    std::vector<std::string> lines;
    for (const auto& [id, e] : table.items()) {
      std::string line = std::to_string(id);
      for (const std::string* t : {&e.PlantName, &e.PartName, &e.ResultName, &e.SourceName, &e.Version}) line += "|" + *t;
      line += "|" + std::to_string(e.DataType);
      for (float k : e.Koef) line += "|" + std::to_string(k);
      lines.push_back(line);
    }
    return lines;
  };
  for (size_t at = 0; at < 5; ++at) {
    for (size_t length : {size_t(verdanix::kMaxReplyText) - 1, size_t(verdanix::kMaxReplyText)}) {
      std::vector<std::string> texts{"Wheat", "Leaf", "N", "Src", "1.0"};
      texts[at] = std::string(length, char('a' + at));
      Instrument in;
      in.table = FakeInstrument::tableEntry(4, texts, 0.75f) + FakeInstrument::tableEntry(9, "Maize", 3.0f) + std::string(1, '\0');
      TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
      std::string first = "4";
      for (const std::string& t : texts) first += "|" + t;
      const std::vector<std::string> expected{first + "|2|0.750000|1.000000|-2.500000|0.000000",
                                              "9|Maize|Leaf|N|Src|1.0|2|3.000000|1.000000|-2.500000|0.000000"};
      EXPECT_EQ(entries(d.table()), expected) << "text " << at << " of " << length << " bytes";
    }
  }
}

TEST(VxDevice, AnEndlessReplyIsCut) {
  Instrument in;
  in.override = [&](const std::string& c) { return c == "WH" ? std::string(1000, 'A') : std::string(); };
  TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
  EXPECT_EQ(d.who(), std::string(verdanix::kMaxReplyText, 'A'));
}

TEST(VxDevice, ImageFileOfAnUnsupportedFormatFailsClearly) {
  Instrument in;
  TVerdanix d(&in.port, "Verdanix-0001", "1.2.1.7");
  std::string tmplText = vxtest::tempPattern("vximage");
  char* tmpl = tmplText.data();
  int fd = ::mkstemp(tmpl);
  ASSERT_EQ(::write(fd, "\x01\x57\x80\x62\x2e", 5), 5);
  ::close(fd);
  vxtest::LogCapture log;
  try {
    d.loadImageFile(tmpl);
    ADD_FAILURE() << "no error";
  } catch (const kw::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported device version: 1.2.1.7"), std::string::npos);
  }
  EXPECT_TRUE(log.contains("debugFile:"));
  EXPECT_THROW(d.loadImageFile("/nonexistent/file.bin"), kw::Exception);
  // Without an instrument the image becomes the newest record class.
  verdanix::TVxDevice none(nullptr, "");
  verdanix::TVxData* record = none.loadImageFile(tmpl);
  ASSERT_NE(dynamic_cast<verdanix::TVerdanixRecord16*>(record), nullptr);
  EXPECT_EQ(record->length, 5);
  EXPECT_TRUE(record->modified);
  record->release();
  ::unlink(tmpl);
}

// ------------------------------------------------------------------ firmware upload

namespace {
// The upload ends with the identification asked after "RN"; the instrument may note it a
// moment after the upload returned: the commands once the last one is in.
Strings commandsEndingIn(vxtest::FakeInstrument& far, const std::string& last) {
  for (size_t n = far.transcript().size();; ++n) {
    Strings c = far.commands();
    if (!c.empty() && c.back().rfind(last, 0) == 0) return c;
    if (!far.waitForTranscript(n + 1)) return far.commands();
  }
}

// A boot loader that runs the new program after "RN" once a "PC" was answered "OK".
struct Bootloader : Instrument {
  std::vector<std::string> pageAnswers;  // answers to the pages in turn ("OK" when exhausted)
  std::string identity = "Verdanix-Boot";
  std::string commitAnswer = "OK";
  bool committed = false;
  bool switches = false;  // "RB" starts the boot loader (else it stays as it is)
  size_t page = 0;
  Bootloader() {
    table = std::string(1, '\0');
    verdanix::TVerdanix::reconnectDelayMs = 5;
    override = [this](const std::string& c) -> std::string {
      if (c == "WH") return z(identity.c_str());
      if (c == "PE") return "OK";
      if (c == "PC") {
        committed = commitAnswer.rfind("OK", 0) == 0;
        return commitAnswer;
      }
      if (c.rfind("PW", 0) == 0) return page < pageAnswers.size() ? pageAnswers[page++] : "OK";
      if (c == "RN" && committed) identity = "Verdanix-0001";
      if (c == "RB" && switches) identity = "Verdanix-Boot";
      if (c == "RB" || c == "RN") return "-";
      return "";
    };
  }
  ~Bootloader() { verdanix::TVerdanix::reconnectDelayMs = 1000; }
  Strings pages() {
    Strings out;
    for (const std::string& c : far.commands())
      if (c.rfind("PW", 0) == 0) out.push_back(c.substr(2));
    return out;
  }
};

std::string firmware(int n) {
  std::string f;
  for (int i = 0; i < n; ++i) f += char(i * 13 + 1);
  return f;
}
}  // namespace

// After "RB" the identification is asked again while it stays unanswered (a boot loader that
// starts slowly, an answer the line lost): the upload goes on once the boot loader answers. An
// instrument that never answers may wait in its boot loader; nothing was erased, and the box
// says so instead of that it did not switch.
TEST(FirmwareUpload, TheIdentificationAfterTheSwitchIsAskedAgain) {
  struct Case {
    int unanswered;  // "WH" after "RB" left unanswered
    bool done;
    std::string cause;
  } cases[] = {
      {2, true, ""},
      {100, false,
       "The instrument did not answer after the switch to its boot loader. Nothing was erased; it may wait in its boot "
       "loader: upload the firmware again."},
  };
  for (const Case& c : cases) {
    Bootloader in;
    in.identity = "Verdanix-0001";
    std::atomic<int> left{c.unanswered}, silent{0};  // the far end's thread counts them
    const auto answer = in.override;
    in.override = [&, answer](const std::string& command) -> std::string {
      if (command == "RB") in.identity = "Verdanix-Boot";
      if (command == "WH" && in.identity == "Verdanix-Boot" && left > 0) {
        --left;
        ++silent;
        return "-";
      }
      return answer(command);
    };
    TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
    kw::TMStream image;
    image.write("firmware", 8);
    image.seek(0, 0);
    EXPECT_EQ(d.uploadFirmware(nullptr, &image), c.done) << c.unanswered << ": " << d.failureCause();
    EXPECT_EQ(in.committed, c.done) << c.unanswered;
    EXPECT_EQ(d.failureCause(), c.cause) << c.unanswered;
    const Strings cmds = in.far.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "PE") > 0, c.done) << c.unanswered;  // erased only when done
    EXPECT_GE(silent.load(), std::min(c.unanswered, 2)) << c.unanswered;
  }
}

TEST(FirmwareUpload, PagesCarryCounterDataFillAndChecksum) {
  Bootloader in;
  TVerdanix d(&in.port, "Verdanix-Boot", "1.3.1.6");
  std::string image = firmware(300);
  kw::TMStream stream;
  stream.write(image.data(), int(image.size()));
  stream.seek(0, 0);
  std::vector<int> seen;
  ASSERT_TRUE(d.uploadFirmware([&](int p) { seen.push_back(p); }, &stream));
  EXPECT_EQ(seen, (std::vector<int>{85, 100}));
  Strings pages = in.pages();
  ASSERT_EQ(pages.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& p = pages[i];
    ASSERT_EQ(p.size(), 258u);
    EXPECT_EQ(p[0], char(i));
    unsigned sum = 0;
    for (char c : p) sum += static_cast<unsigned char>(c);
    EXPECT_EQ(sum % 256, 0u);
  }
  EXPECT_EQ(pages[0].substr(1, 256), image.substr(0, 256));
  EXPECT_EQ(pages[1].substr(1, 44), image.substr(256));
  EXPECT_EQ(pages[1].substr(45, 212), std::string(212, '\xff'));
  Strings cmds = commandsEndingIn(in.far, "WH");
  Strings tail(cmds.begin() + 2, cmds.end());  // after MS and ML
  for (auto& c : tail)
    if (c.rfind("PW", 0) == 0) c = "PW";
  // The boot flag spares "RB". The boot loader's version is learnt before the erase from two
  // answers that agree, with a "WH" between them; each status is then confirmed by a probe
  // ("WH" and "VE" in turn); after "RN" the instrument must answer as itself twice alike.
  EXPECT_EQ(tail, (Strings{"VE", "WH", "VE", "PE", "WH", "PW", "VE", "PW", "WH", "PC", "VE", "RN", "WH", "WH"}));
}

TEST(FirmwareUpload, PageAnswersDecideRetriesAndFailure) {
  struct Case {
    Strings answers;
    bool ok;
    size_t pagesSent;
    std::vector<int> progress;
  } cases[] = {
      {{"ER", "ER", "OK"}, true, 4, {50, 100}},
      {{"EW"}, false, 1, {50}},
      {{"ER", "ER", "ER"}, false, 3, {50}},
      {{"OK", "XX", "OK"}, true, 3, {50, 100}},
  };
  for (const Case& c : cases) {
    Bootloader in;
    in.pageAnswers = c.answers;
    TVerdanix d(&in.port, "Verdanix-Boot", "1.3.1.6");
    std::string image = firmware(512);
    kw::TMStream stream;
    stream.write(image.data(), 512);
    stream.seek(0, 0);
    std::vector<int> seen;
    vxtest::LogCapture log;
    EXPECT_EQ(d.uploadFirmware([&](int p) { seen.push_back(p); }, &stream), c.ok);
    EXPECT_EQ(in.pages().size(), c.pagesSent);
    EXPECT_EQ(seen, c.progress);
    Strings cmds = c.ok ? commandsEndingIn(in.far, "WH") : in.far.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "RN"), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_TRUE(log.contains("Error in upload firmware"));
      EXPECT_EQ(d.failureCause(),
                "The instrument did not take a page of the firmware. Its program memory is erased; it waits in its "
                "boot loader: upload the firmware again.");
    } else {
      EXPECT_EQ(d.failureCause(), "");
    }
  }
}

// A status that comes twice is no answer to the next page: the page the instrument refused is
// sent again, and the upload is not reported done with a page missing.
TEST(FirmwareUpload, AStatusThatComesTwiceIsNotTakenForTheNextPage) {
  Bootloader in;
  in.pageAnswers = {"OKOK", "ER", "OK", "OK"};
  TVerdanix d(&in.port, "Verdanix-Boot", "1.3.1.6");
  std::string image = firmware(768);
  kw::TMStream stream;
  stream.write(image.data(), int(image.size()));
  stream.seek(0, 0);
  EXPECT_TRUE(d.uploadFirmware(nullptr, &stream));
  std::vector<int> counters;
  for (const std::string& p : in.pages()) counters.push_back(p.empty() ? -1 : p[0]);
  EXPECT_EQ(counters, (std::vector<int>{0, 1, 1, 2}));
}

TEST(FirmwareUpload, BootSwitchEmptyImageAndBadFiles) {
  {  // a normal instrument is sent into its boot loader first
    Bootloader in;
    in.identity = "Verdanix-0001";
    in.version = "1.3.1.6";
    in.switches = true;
    TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
    kw::TMStream image;
    image.write("x", 1);
    image.seek(0, 0);
    EXPECT_TRUE(d.uploadFirmware(nullptr, &image));
    Strings cmds = commandsEndingIn(in.far, "WH");
    for (auto& c : cmds)
      if (c.rfind("PW", 0) == 0) c = "PW";  // the page itself is checked elsewhere
    EXPECT_EQ(cmds, (Strings{"MS", "VE", "ML", "VE", "CT", "VE", "CT", "WH", "RB", "WH", "WH", "VE", "WH", "VE", "PE",
                             "WH", "PW", "VE", "PC", "WH", "RN", "WH", "WH"}));
  }
  {  // an empty image would erase the program and write nothing: refused before any command
    Bootloader in;
    TVerdanix d(&in.port, "Verdanix-0001", "1.3.1.6");
    kw::TMStream empty;
    const size_t before = in.far.commands().size();
    EXPECT_FALSE(d.uploadFirmware(nullptr, &empty));
    EXPECT_EQ(in.far.commands().size(), before);
  }
  {  // it stays in normal mode: nothing is erased
    Bootloader in;
    in.identity = "Verdanix-0001";
    TVerdanix d(&in.port, "Verdanix-0001", "1.1.1.0");
    kw::TMStream stream;
    stream.write("abc", 3);
    stream.seek(0, 0);
    vxtest::LogCapture log;
    const size_t before = in.far.commands().size();
    EXPECT_FALSE(d.uploadFirmware(nullptr, &stream));
    EXPECT_TRUE(log.contains("Device is not in boot mode"));
    EXPECT_EQ(d.failureCause(), "The instrument did not switch to its boot loader.");
    Strings cmds = in.far.commands();
    EXPECT_EQ(Strings(cmds.begin() + long(before), cmds.end()), (Strings{"RB", "WH", "WH"}));
  }
  {  // a file that cannot be read, or is shorter than it claims, never reaches the instrument
    Bootloader in;
    TVerdanix d(&in.port, "Verdanix-Boot", "1.3.1.6");
    EXPECT_FALSE(d.uploadFirmwareFile(nullptr, "/nonexistent/firmware.bxn"));
    EXPECT_EQ(d.failureCause(), "The firmware file cannot be read.");
    struct Short : kw::TMStream {
      int size() override { return 600; }
    } shortStream;
    shortStream.write("abc", 3);
    shortStream.seek(0, 0);
    EXPECT_FALSE(d.uploadFirmware(nullptr, &shortStream));
    EXPECT_EQ(in.far.commands(), (Strings{"MS", "ML"}));
  }
}
