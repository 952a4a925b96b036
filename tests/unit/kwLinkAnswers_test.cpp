// Faults on the line against the identifications of the firmware upload, the erase of the
// program memory, the queries, the calibration table and the erase of the memory: each case
// judges what the instrument holds or runs at the end against what the program says, and checks
// that the fault it plants fired. The far end (tests/support/ScriptedLine.h) is scripted command
// by command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "CapturedLog.h"
#include "link/kwDownload.h"
#include "ScriptedLine.h"

using namespace vxtest::scripted;

namespace {
bool oldProgram(Loader& l) {
  std::lock_guard g(l.mutex);
  return std::all_of(l.flash.begin(), l.flash.end(), [](const std::string& p) { return p == std::string(256, '\x5A'); });
}

// An upload of `pages` that must fail with `cause`, the old program kept or not, and every fault
// of `planted` fired.
void expectFailedUpload(Loader& l, int pages, bool programKept, const std::string& cause,
                        const std::vector<std::string>& planted) {
  Upload u = upload(l, pages);
  EXPECT_FALSE(u.ok) << describe(u, l);
  EXPECT_EQ(oldProgram(l), programKept) << describe(u, l);
  EXPECT_EQ(u.cause, cause) << describe(u, l);
  EXPECT_EQ(l.faults.unfired(planted), "") << describe(u, l);
}
}  // namespace

// After a confirmed commit, "RN" never reaches the boot loader, and its first answer to "WH"
// after it reaches the program cut or damaged: the answer of a boot loader that still waits is
// never taken for an instrument that runs its new program. It is asked again, and "RN" with it;
// as the boot loader never hears "RN", the upload says that the instrument did not start it.
TEST(FirmwareRestart, ABootLoadersAnswerCutOrDamagedIsNeverTakenForTheRunningProgram) {
  struct Case {
    const char* what;
    Pieces answer;  // in place of the boot loader's first identification after "RN"
  } cases[] = {
      {"its zero byte lost", as("Verdanix-Bo")},
      {"one byte of it damaged", as(text("Verdanix-Boxt"))},
      {"a pause in it past the reply time-out", Pieces{{0, "Verdanix-B"}, {1500, "oot" + std::string(1, '\0')}}},
  };
  for (const Case& c : cases) {
    constexpr int kPages = 2;
    Loader l(kPages);
    l.restarts = false;
    bool shaped = false;  // the far end's thread only
    l.probeShape = [&](int, const std::string& a) {
      if (!shaped && l.faults.has("RN unheard") && a == text("Verdanix-Boot")) {
        shaped = true;
        l.faults.note("identification after RN");
        return c.answer;
      }
      return as(a);
    };
    Upload u = upload(l, kPages);
    bool running = false;
    {
      std::lock_guard g(l.mutex);
      running = l.running;
    }
    EXPECT_FALSE(u.ok && !running) << c.what << ": " << describe(u, l);
    EXPECT_EQ(u.cause, "The new firmware was taken, but the instrument did not start it: switch the instrument off and on.")
        << c.what << ": " << describe(u, l);
    EXPECT_EQ(l.faults.unfired({"RN unheard", "identification after RN"}), "") << c.what << ": " << describe(u, l);
  }
}

// The instrument runs its program when "RB" goes out; the boot loader's first answer to "WH"
// after the switch has one byte damaged in its model name. Were it taken as the boot loader's
// identification, no probe could come back in step after it: "PE" would erase the program on a
// line where no status can be confirmed, and the upload would fail with the program erased.
// The upload either writes every page, or fails with the old program in place.
TEST(FirmwareSwitch, ADamagedIdentificationAfterTheSwitchNeverLeadsToAnErase) {
  constexpr int kPages = 2;
  Loader l(kPages);
  // An instrument that runs its program until "RB" comes (the far end notes "RB unheard" as it
  // takes no action on it): its probes are answered as the program answers them until then, so
  // the upload starts with "RB".
  l.unheardOnce = "RB";
  bool shaped = false;  // the far end's thread only
  l.probeShape = [&](int, const std::string& a) {
    const bool identity = a == text("Verdanix-Boot");
    if (!l.faults.has("RB unheard")) return as(identity ? text("Verdanix-0001") : text("1.1.1.0"));
    if (identity && !shaped) {
      shaped = true;
      l.faults.note("identification after RB");
      return as(text("Verdxnix-Boot"));
    }
    return as(a);
  };
  l.device = std::make_unique<verdanix::TVerdanix>(&l.port, "Verdanix-0001", "1.1.1.0");
  Upload u = upload(l, kPages);
  const bool old = oldProgram(l);
  EXPECT_TRUE((u.ok && u.allPages) || (!u.ok && old)) << describe(u, l) << (old ? "" : "; the program is erased");
  EXPECT_EQ(l.faults.unfired({"RB unheard", "identification after RB"}), "") << describe(u, l);
}

// The status of the first "PE" is damaged on the line (a stray byte in front of the probe's
// answer behind it), so that "PE" is sent again; the boot loader, whose program memory the first
// one erased, refuses the second. The program does not know whether the first erased it: the
// failure must not say that the instrument refused to erase it, as if nothing were erased.
TEST(FirmwareProbes, ARefusalAfterAnEraseWhoseStatusWasNotToldSaysItMayHaveErased) {
  constexpr int kPages = 2;
  Loader l(kPages);
  bool shaped = false;  // the far end's thread only
  l.probeShape = [&](int, const std::string& a) {
    // The first probe once "PE" erased: the one behind its status.
    if (!shaped && l.flash[0].empty()) {
      shaped = true;
      l.eraseAnswer = "ER";
      l.faults.note("PE status damaged");
      return as("\x01" + a);
    }
    return as(a);
  };
  expectFailedUpload(l, kPages, false,
                     "The instrument did not confirm the erase of its program memory: it may have erased it. It waits "
                     "in its boot loader: upload the firmware again.",
                     {"PE status damaged", "PE answered ER"});
}

// A boot loader that leaves "VE" unanswered is probed with "WH" alone; from then on, every answer
// it gives to "WH" has one byte damaged on the line. No probe can come back in step, so no status
// could be confirmed after "PE": the program is not erased, and the user is told so.
TEST(FirmwareProbes, NoProgramEraseGoesOutWhileNoProbeComesBackInStep) {
  constexpr int kPages = 2;
  Loader l(kPages);
  l.bootAnswersVe = false;
  l.probeShape = [&](int, const std::string& a) {
    if (!l.faults.has("VE unanswered") || a != text("Verdanix-Boot")) return as(a);
    l.faults.note("identification damaged");
    return as(text("Verdanix-Boxt"));
  };
  expectFailedUpload(l, kPages, true,
                     "The instrument's answers got out of step before the erase of its program memory: nothing was "
                     "erased. It waits in its boot loader: upload the firmware again.",
                     {"VE unanswered", "identification damaged"});
}
// "ML" is answered behind bytes of another answer that the line delivers only after "ML" went
// out: a copy of the answer to "MS", or of the answer to "VE". The last used address is the
// instrument's, or "ML" counts as unanswered: never another answer's number, nor a number made
// of the head of a text that is no number.
TEST(Queries, TheLastAddressIsNeverAnotherAnswersNumber) {
  struct Case {
    const char* what;
    std::string copy;
  } cases[] = {
      {"a copy of the answer to MS", text("4096")},
      {"a copy of the answer to VE", text(kVersion)},
  };
  for (const Case& c : cases) {
    Memory m(std::string(300, '\x11'));
    m.lastAddressShape = [&](int k, const std::string& genuine) {
      return k == 1 ? Pieces{{0, c.copy}, {30, genuine}} : as(genuine);
    };
    m.device->refresh();
    const int last = m.device->memLast();
    EXPECT_TRUE(last == 300 || !m.device->lastAddressAnswered()) << c.what << ": the last used address is " << last;
    EXPECT_EQ(m.faults.unfired({"ML 1"}), "") << c.what;
  }
}

namespace {
// An instrument of generation 13 that answers "CT" with its table, and "MS", "ML" and the probes.
struct TableInstrument {
  std::string table;
  std::string front;  // what the line delivers in front of the table
  int fronts = 0;     // ... for so many of its first readings
  size_t changed = 0;  // a byte of the first reading the line changes (0: none)
  int readings = 0;    // the far end's thread only
  std::atomic<bool> fired{false};
  vxtest::FakeInstrument far{[this](const std::string& c) { return answer(c); }};
  verdanix::TSerial port;
  TableInstrument() { EXPECT_TRUE(port.open(far.path(), kLine)); }
  std::string answer(const std::string& c) {
    if (c == "WH") return text(kId);
    if (c == "VE") return text("1.3.1.6");
    if (c == "MS") return text("4096");
    if (c == "ML") return text("0");
    if (c == "CT") {
      std::string t = table;
      if (changed && readings == 0) t[changed] = char(t[changed] ^ 0x20);
      if (readings < fronts) t = front + t;
      if (readings == 0 && (changed || fronts)) fired = true;
      ++readings;
      return t;
    }
    return "";
  }
};

}  // namespace

// The table has no checksum. A byte the line delivers in front of it (the zero byte that pads the
// answer before, or any other), on one reading or two in a row, or a byte it changes inside it:
// the table the program keeps is the instrument's, never one made of the shifted or changed
// bytes, nor an empty one read as whole.
TEST(Table, AByteInFrontOfTheTableOrChangedInItNeverMakesAnotherTable) {
  struct Case {
    const char* what;
    std::string front;  // in front of the first `readings` answers
    int readings;
    size_t changed;  // a byte of the first answer changed (0: none)
  } cases[] = {
      {"a zero byte in front", std::string(1, '\0'), 1, 0},
      {"another byte in front", std::string(1, '\x07'), 1, 0},
      {"a zero byte in front of two readings in a row", std::string(1, '\0'), 2, 0},
      {"a letter of a name changed", "", 0, 2},
      {"a byte of a number changed", "", 0, 30},
  };
  for (const Case& c : cases) {
    TableInstrument in;
    in.table = FakeInstrument::tableEntry(5, "Wheat", 0.25f) + FakeInstrument::tableEntry(9, "Maize", 3.0f) + std::string(1, '\0');
    in.front = c.front;
    in.fronts = c.readings;
    in.changed = c.changed;
    verdanix::TVerdanix d(&in.port, kId, "1.3.1.6");
    std::string entries;
    for (const auto& [id, e] : d.table().items())
      entries += " " + std::to_string(id) + " " + e.PlantName + " " + std::to_string(e.Koef[0]);
    EXPECT_EQ(entries, " 5 Wheat 0.250000 9 Maize 3.000000") << c.what;
    EXPECT_TRUE(in.fired) << c.what;
  }
}

// The erase after a verified download: the instrument hears "ME" and erases, but the probe behind
// its status is answered behind a stray byte, once or every time. Sent again, an erase told
// the second time is done; one never told is said to be unknown, never not to have happened.
TEST(Erase, AnEraseWhoseStatusWasNotToldIsNeverSaidNotToHappen) {
  struct Case {
    const char* what;
    bool everyTime;
    const char* report;  // what the user is told
  } cases[] = {
      {"once", false, ""},
      {"every time", true,
       "The instrument did not confirm the erase: its memory may have been erased.\nThe data read are kept in output.bin."},
  };
  for (const Case& c : cases) {
    Memory m(recordImage(41, 300));
    bool shaped = false;  // the far end's thread only
    m.probeShape = [&](int, const std::string&, const std::string& a) {
      if ((!shaped || c.everyTime) && m.erased) {
        shaped = true;
        m.faults.note("probe after ME");
        return as("\x01" + a);
      }
      return as(a);
    };
    vxtest::TempFolder folder;
    verdanix::TDownloadJob job(*m.device, folder.file("output.bin"));
    verdanix::TVxData* record = job.run(nullptr, true);
    ASSERT_NE(record, nullptr) << c.what;
    record->release();
    ASSERT_TRUE(m.erased) << c.what;
    EXPECT_EQ(job.report(), c.report) << c.what;
    EXPECT_EQ(m.faults.unfired({"probe after ME"}), "") << c.what;
  }
}

// After "RN" the instrument runs its new program, but its first answers to "WH" say that it is
// busy measuring: it runs its program, and the upload is not given up as one whose instrument
// does not identify itself.
TEST(FirmwareRestart, AnInstrumentBusyAfterItsRestartIsAskedAgain) {
  constexpr int kPages = 2;
  Loader l(kPages);
  int busy = 0;  // the far end's thread only
  l.probeShape = [&](int, const std::string& a) {
    if (a == text("Verdanix-0001") && busy < 2) {
      ++busy;
      l.faults.note(key("busy", busy));
      return as(text("Verdanix-Busy"));
    }
    return as(a);
  };
  Upload u = upload(l, kPages);
  bool running = false;
  {
    std::lock_guard g(l.mutex);
    running = l.running;
  }
  EXPECT_TRUE(u.ok && u.allPages && running) << describe(u, l);
  EXPECT_EQ(l.faults.unfired({"busy 1", "busy 2"}), "") << describe(u, l);
}
