// Downloads through the main window from the simulated instrument while its line misbehaves:
// late replies, replies that stall inside a block, bytes that trail a block, a silent "MS".
// Each download either gives the instrument's exact bytes (in "output.bin" and in the shown
// record) or fails visibly with its cause; nothing else is accepted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <random>

#include "CapturedLog.h"
#include "MainWindowFixture.h"
#include "kwSerialDevice.h"
#include "vxApplication.h"
#include "vxIni.h"
#include "vxOnlineControls.h"
#include "vxPty.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxUi.h"
#include "vxsim.h"
#include "wqData.h"
#include "wqDataForm.h"
#include "wqDevice.h"
#include "wqGeneral.h"
#include "wqMain.h"

namespace {

using vxsim::Fault;
using vxtest::readFile;

// A memory image of `bytes` bytes (a multiple of 5) whose readings and times come from the
// seed: measurements of a time, an Fo and an Ft record, topped up with time records.
vxsim::Bytes randomImage(unsigned seed, int bytes) {
  std::mt19937 rng(seed);
  vxsamples::ImageWriter w;
  vxsamples::When when{2024, 5, 17, 14, 30, 0};
  int measurements = bytes / 15, times = (bytes % 15) / 5;
  for (int i = 0; i < measurements; ++i)
    w.time(vxsamples::addSeconds(when, 60 * i + int(rng() % 60)))
        .fo16(int(rng() % 65536), int(1 + rng() % 65535))
        .ft16(int(rng() % 65536), int(1 + rng() % 65535));
  for (int i = 0; i < times; ++i) w.time(vxsamples::addSeconds(when, 60 * measurements + i));
  return vxsim::Bytes(w.bytes().begin(), w.bytes().end());
}

Fault blockFault(Fault::Kind kind, long address) {
  Fault f;
  f.command = "MR";
  f.kind = kind;
  f.address = address;
  return f;
}

class ExactDownload : public vxtest::MainWindowFixture {
protected:
  void SetUp() override {
    vxtest::MainWindowFixture::SetUp();
    verdanix::TSerialDevice::watchIntervalMs = 50;
    options.memSize = 4096;
    options.pace = true;  // the line's rate (57600 baud): a reply streams in chunks, as on a real line
    options.restartQuietMs = 100;
    options.clockRuns = false;
  }
  void TearDown() override {
    main->closeAllPages();
    vxtest::MainWindowFixture::TearDown();
    sim.stop();
    verdanix::TSerialDevice::watchIntervalMs = 1000;
  }
  // Starts the simulated instrument with `image` and finds it through Device ID.
  void findInstrument(const vxsim::Bytes& image) {
    options.image = image;
    std::string port = sim.start(options);
    vx::TRegIniFile(verdanix::kSettingsKey).writeString("Config", "Port", port);
    Device->finder().setPortRoots({port, dir.file("nodev"), dir.file("nosys")});
    main->meDeviceIDClick();
    ASSERT_TRUE(QTest::qWaitFor([] { return Device->state() == 2 && !Device->deviceName().empty(); }, 30000));
  }
  std::string outputBin() { return readFile(dir.file("state") + "/output.bin"); }
  size_t count(const std::string& command) {
    auto c = sim.commands();
    return size_t(std::count(c.begin(), c.end(), command));
  }
  // After any download the device is idle again and watched: a new probe reaches the instrument.
  void expectIdleAndWatched() {
    EXPECT_EQ(Device->state(), 2);
    size_t probes = count("WH");
    EXPECT_TRUE(QTest::qWaitFor([&] { return count("WH") > probes; }, 10000));
  }
  // Download with `faults`; the bytes must be the image's, in "output.bin" and in the record.
  void expectExactDownload(const vxsim::Bytes& image, const std::vector<Fault>& faults) {
    ASSERT_NO_FATAL_FAILURE(findInstrument(image));
    for (const Fault& f : faults) sim.injectFault(f);
    main->btDownloadClick();
    for (const Fault& f : faults)
      EXPECT_GE(sim.faultsApplied(f.command, f.kind), 1) << "the fault never applied";
    EXPECT_TRUE(ui.messages.empty()) << (ui.messages.empty() ? "" : ui.messages[0].text);
    EXPECT_EQ(outputBin(), std::string(image.begin(), image.end()));
    ASSERT_EQ(main->PageControl->count(), 1);
    auto* view = dynamic_cast<TDataForm*>(main->page(0)->Tag);
    ASSERT_NE(view, nullptr);
    verdanix::TVxData* record = view->data();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(vxsim::Bytes(record->image, record->image + record->length), image);
    expectIdleAndWatched();
  }
  // Download with `faults`; it must fail with the cause as the box's second line.
  void expectVisibleFailure(const std::string& cause) {
    main->btDownloadClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
    EXPECT_EQ(ui.messages[0].text, "Unsupported device version: 1.3.1.6\n" + cause);
    EXPECT_EQ(outputBin(), "");
    EXPECT_EQ(main->PageControl->count(), 0);
  }

  vx::QtPump pump;
  vxsim::Simulator sim;
  vxsim::Options options;
};

// One fault on one block of a random image; the log line shows the fault was met as meant.
struct BlockFaultCase {
  const char* name;
  Fault::Kind kind;
  long address;
  int after;  // bytes before a gap
  int ms;     // how late the reply, or how long the gap
  unsigned seed;
  const char* logged;  // "" for nothing in particular
};

void PrintTo(const BlockFaultCase& c, std::ostream* os) { *os << c.name; }

class ExactDownloadThrough : public ExactDownload, public testing::WithParamInterface<BlockFaultCase> {};

TEST_P(ExactDownloadThrough, TheFault) {
  const BlockFaultCase& c = GetParam();
  Fault f = blockFault(c.kind, c.address);
  f.after = c.after;
  f.ms = c.ms;
  vxtest::LogCapture log;
  expectExactDownload(randomImage(c.seed, 2560), {f});
  if (*c.logged) EXPECT_TRUE(log.contains(c.logged));
  EXPECT_GE(count("MR" + std::to_string(c.address) + ":" + std::to_string(c.address + 256) + std::string(1, '\0')), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    LateAndStalledReplies, ExactDownloadThrough,
    testing::Values(
        // The first attempt of block 2 is answered 2.3 s late, after the program gave up on it.
        BlockFaultCase{"ALateReplyIsNotTakenForTheRetry", Fault::Kind::Late, 512, 0, 2300, 12, "Timeout in read byte\n"},
        // So late that the retry's request is out before it comes: the retry reads it, the
        // retry's own reply trails it, and the block is read once more.
        BlockFaultCase{"AReplyLaterThanTheDrainIsNotTakenEither", Fault::Kind::Late, 512, 0, 3600, 13,
                       "Error in read: more bytes followed the block\n"},
        // A reply stalls 2.5 s after 100 bytes: the rest and its checksum are no start of the retry.
        BlockFaultCase{"AStalledBlockIsNotTakenRotated", Fault::Kind::Gap, 256, 100, 2500, 14, "Timeout in read byte\n"},
        BlockFaultCase{"ABlockStalledPastTheDrainIsNotTakenEither", Fault::Kind::Gap, 1024, 100, 3600, 15,
                       "Timeout in read byte\n"}),
    [](const testing::TestParamInfo<BlockFaultCase>& info) { return std::string(info.param.name); });

// Bytes behind blocks, wrong checksums and withheld ones, at random over the whole image.
TEST_F(ExactDownload, TrailingBytesAndBadChecksumsAtRandom) {
  options.seed = 7;
  Fault extra = blockFault(Fault::Kind::Extra, -1);
  extra.count = -1;
  extra.probability = 0.3;
  extra.value = 3;
  Fault sum = blockFault(Fault::Kind::Checksum, -1);
  sum.count = -1;
  sum.probability = 0.3;
  expectExactDownload(randomImage(16, 1500), {extra, sum});
}

// A reply that comes twice: the copy arrives after the next request, whose own reply the
// instrument sends a while later. The copy's checksum is right for a block, but not for the
// block asked; the late own reply then looks like an answer to the request after it. Also when
// the block asked is the last one.
struct RepeatedReplyCase {
  const char* name;
  long repeated;  // the block whose reply comes twice
  int lateMs;     // how late the next block's own reply is
};

void PrintTo(const RepeatedReplyCase& c, std::ostream* os) { *os << c.name; }

class RepeatedReply : public ExactDownload, public testing::WithParamInterface<RepeatedReplyCase> {};

TEST_P(RepeatedReply, IsNotTakenForTheNextBlock) {
  const RepeatedReplyCase& c = GetParam();
  vxsim::Bytes image = randomImage(19, 1280);
  vxsim::Bytes twice(image.begin() + c.repeated, image.begin() + c.repeated + 256);
  unsigned sum = 0;
  for (auto b : twice) sum += b;
  twice.push_back(static_cast<std::uint8_t>((256 - sum % 256) % 256));
  twice.insert(twice.end(), twice.begin(), twice.end());
  Fault repeat = blockFault(Fault::Kind::Reply, c.repeated);
  repeat.text.assign(twice.begin(), twice.end());
  Fault gap = blockFault(Fault::Kind::Gap, c.repeated);
  gap.after = 257;
  gap.ms = 5;
  Fault late = blockFault(Fault::Kind::Late, c.repeated + 256);
  late.ms = c.lateMs;
  vxtest::LogCapture log;
  expectExactDownload(image, {repeat, gap, late});
  // The block whose copy was taken is read again, and so is the one whose copy it was.
  EXPECT_TRUE(log.contains("a stray reply may have been taken for the block at " + std::to_string(c.repeated)));
}

INSTANTIATE_TEST_SUITE_P(
    ReplyCopies, RepeatedReply,
    testing::Values(RepeatedReplyCase{"InTheMiddle", 256, 150}, RepeatedReplyCase{"BeforeTheLastBlock", 768, 80}),
    [](const testing::TestParamInfo<RepeatedReplyCase>& info) { return std::string(info.param.name); });

// Without an answer to "MS" a memory fuller than the fallback size is still downloaded whole.
TEST_F(ExactDownload, ASilentMemorySizeDoesNotHideAFullMemory) {
  options.answerMemSize = false;
  vxsim::Bytes image = randomImage(17, 3000);
  ASSERT_NO_FATAL_FAILURE(findInstrument(image));
  EXPECT_EQ(main->panelText(2), "3000 of 3000 Bytes used");
  EXPECT_TRUE(main->meDownload->isEnabled());
  main->btDownloadClick();
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(outputBin(), std::string(image.begin(), image.end()));
}

TEST_F(ExactDownload, ALostLineFailsWithWhereItWasLost) {
  ASSERT_NO_FATAL_FAILURE(findInstrument(randomImage(18, 2560)));
  Fault cut = blockFault(Fault::Kind::HangUp, 512);
  cut.after = 100;
  sim.injectFault(cut);
  vxtest::LogCapture log;
  expectVisibleFailure("The connection to the instrument was lost at 20%.");
  EXPECT_TRUE(log.contains("error in download\n"));
  EXPECT_EQ(Device->state(), 2);
}

TEST_F(ExactDownload, AnEmptyMemoryFailsWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(findInstrument({}));
  expectVisibleFailure("The instrument's memory is empty.");
  expectIdleAndWatched();
}

// The transfer is exact but the image makes no record: the bytes are kept all the same.
TEST_F(ExactDownload, AnImageThatDoesNotParseIsStillWrittenToOutputBin) {
  vxsim::Bytes image = randomImage(19, 600);
  image[0] = 0xEE;  // no record begins so
  ASSERT_NO_FATAL_FAILURE(findInstrument(image));
  vxtest::LogCapture log;
  main->btDownloadClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Data in device are corrupted");
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_EQ(outputBin(), std::string(image.begin(), image.end()));
  EXPECT_TRUE(log.contains("the memory image is not readable"));
  expectIdleAndWatched();
}

}  // namespace
