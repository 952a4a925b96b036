// Downloads through the main window from the simulated instrument while its line misbehaves:
// late and repeated replies, stray bytes, replies that stall or trickle, a silent "MS".
// Each download either gives the instrument's exact bytes (in "output.bin" and in the shown
// record) or fails visibly with its cause; nothing else is accepted. With "Memory Erase" on,
// the instrument is erased only when what was read is exactly what it holds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "BlockRequests.h"
#include "CapturedLog.h"
#include "MainWindowFixture.h"
#include "RandomImage.h"
#include "SimFaults.h"
#include "link/kwSerialDevice.h"
#include "vxApplication.h"
#include "vxIni.h"
#include "vxOnlineControls.h"
#include "vxPty.h"
#include "vxQtPump.h"
#include "vxSamples.h"
#include "vxSettings.h"
#include "vxUi.h"
#include "vxsim.h"
#include "wqData.h"
#include "wqDataForm.h"
#include "wqDevice.h"
#include "wqGeneral.h"
#include "wqMain.h"

namespace {

using vxsim::Fault;
using vxtest::randomImage;
using vxtest::readFile;

using vxtest::blockFault;

const char kNothingDownloaded[] = "\nNothing was downloaded; the instrument still holds its data.";

class ExactDownload : public vxtest::MainWindowFixture {
protected:
  void SetUp() override {
    vxtest::MainWindowFixture::SetUp();
    previous = vx::setGeneralSettings(&switches);
    verdanix::TSerialDevice::watchIntervalMs = 50;
    options.memSize = 65536;
    options.pace = true;  // the line's rate (57600 baud) both ways, as on a real line
    options.restartQuietMs = 100;
    options.clockRuns = false;
  }
  void TearDown() override {
    main->closeAllPages();
    vxtest::MainWindowFixture::TearDown();
    sim.stop();
    vx::setGeneralSettings(previous);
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
  size_t readsOf(long address) { return vxtest::readsOfBlockHolding(sim.commands(), address); }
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
    if (switches.erase) EXPECT_TRUE(sim.memory().empty()) << "the exact download was not erased";
    else EXPECT_EQ(sim.memory(), image);
    expectIdleAndWatched();
  }
  // Download; it must fail with `cause` as the box's first line.
  void expectVisibleFailure(const std::string& cause) {
    main->btDownloadClick();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
    EXPECT_EQ(ui.messages[0].text, cause + kNothingDownloaded);
    EXPECT_EQ(outputBin(), "");
    EXPECT_EQ(main->PageControl->count(), 0);
  }

  vx::QtPump pump;
  vxsim::Simulator sim;
  vxsim::Options options;
  vxtest::EraseSwitch switches;
  vx::TGeneralSettings* previous = nullptr;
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
  if (*c.logged) {
    EXPECT_TRUE(log.contains(c.logged));
  }
  EXPECT_GE(readsOf(c.address), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    LateAndStalledReplies, ExactDownloadThrough,
    testing::Values(
        // The first attempt of block 2 is answered 2.3 s late, after the program gave up on it.
        BlockFaultCase{"ALateReplyIsNotTakenForTheRetry", Fault::Kind::Late, 512, 0, 2300, 12, "Timeout in read byte\n"},
        // So late that the retry's request is out before it comes: the retry reads it, the
        // retry's own reply trails it, and the block is read once more.
        BlockFaultCase{"AReplyLaterThanTheRetryIsNotTakenEither", Fault::Kind::Late, 512, 0, 3600, 13,
                       "Timeout in read byte\n"},
        // A reply stalls 2.5 s after 100 bytes: the rest and its checksum are no start of the retry.
        BlockFaultCase{"AStalledBlockIsNotTakenRotated", Fault::Kind::Gap, 256, 100, 2500, 14, "Timeout in read byte\n"},
        BlockFaultCase{"ABlockStalledPastTheRetryIsNotTakenEither", Fault::Kind::Gap, 1024, 100, 3600, 15,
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

// A copy of a reply on a slow instrument: every sum is right and nothing trails a checksum at
// once, yet the copy must not be taken for the next block (and every block after it shifted),
// nor for the last one, whose own reply comes late. With the erase on, the exact bytes are
// erased and nothing else would be.
struct ReplyCopyCase {
  const char* name;
  int turnaround;     // the instrument's pause before each reply
  int copied;         // the block whose reply comes twice (from the end when negative)
  bool afterRequest;  // the copy comes after the next request (else on the idle line after it)
  int lastLate;       // how late the last block's own reply is
  bool erase;
};

void PrintTo(const ReplyCopyCase& c, std::ostream* os) { *os << c.name; }

class ReplyCopy : public ExactDownload, public testing::WithParamInterface<ReplyCopyCase> {};

TEST_P(ReplyCopy, IsNotTakenForAnotherBlock) {
  const ReplyCopyCase& c = GetParam();
  vxsim::Bytes image = randomImage(19, 1280);  // five blocks of 256 bytes
  std::vector<verdanix::TBlock> plan = verdanix::blockPlan(0, int(image.size()), 0);
  options.turnaroundMs = c.turnaround;
  switches.erase = c.erase;
  int copied = c.copied < 0 ? int(plan.size()) + c.copied : c.copied;
  Fault copy = blockFault(Fault::Kind::Copy, plan[size_t(copied)].start);
  copy.atNext = c.afterRequest;
  copy.ms = c.afterRequest ? 0 : 20;  // on the idle line a moment after the reply
  std::vector<Fault> faults{copy};
  if (c.lastLate > 0) {
    Fault late = blockFault(Fault::Kind::Late, plan.back().start);
    late.ms = c.lastLate;
    faults.push_back(late);
  }
  expectExactDownload(image, faults);
}

INSTANTIATE_TEST_SUITE_P(
    SlowInstruments, ReplyCopy,
    testing::Values(
        ReplyCopyCase{"OfBlock2OnTheIdleLineAt160ms", 160, 1, false, 0, false},
        ReplyCopyCase{"BeforeTheLastRequestAt250ms", 250, -2, false, 0, false},
        ReplyCopyCase{"BeforeTheLastBlockWhoseOwnReplyIs200msLate", 0, -2, true, 200, false},
        ReplyCopyCase{"BeforeTheLastBlockWhoseOwnReplyIs300msLateWithErase", 20, -2, true, 300, true},
        ReplyCopyCase{"OfBlock2OnTheIdleLineWithErase", 160, 1, false, 0, true}),
    [](const testing::TestParamInfo<ReplyCopyCase>& info) { return std::string(info.param.name); });

// A stray byte equal to a block's checksum, with the real checksum a few milliseconds behind:
// the stray byte and all data bytes but the last pass for the block, the last data byte for its
// checksum, and the sum holds. The block must still come out right, also when the erase is on.
class StrayByte : public ExactDownload, public testing::WithParamInterface<bool> {};

TEST_P(StrayByte, EqualToTheChecksumDoesNotShiftTheBlock) {
  switches.erase = GetParam();
  vxsim::Bytes image = randomImage(23, 1500);
  std::vector<verdanix::TBlock> plan = verdanix::blockPlan(0, int(image.size()), 0);
  vxtest::zeroChecksum(image, plan[2].start, plan[2].length);
  ASSERT_EQ(vxtest::blockChecksum(image, plan[2].start, plan[2].length), 0);
  Fault stray = blockFault(Fault::Kind::Stray, plan[2].start);
  stray.value = 0;
  Fault pause = blockFault(Fault::Kind::SumPause, plan[2].start);
  pause.ms = 5;
  vxtest::LogCapture log;
  expectExactDownload(image, {stray, pause});
  EXPECT_GE(readsOf(plan[2].start), 2u);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutErase, StrayByte, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Erase" : "NoErase"; });

// One copy early in a larger memory costs the blocks read again, not a failure; the blocks from
// there on are read a second time to check them, as a right sum proves nothing on a line that
// has shown a damaged answer.
TEST_F(ExactDownload, OneCopyEarlyInALargerMemoryIsRecoveredFrom) {
  vxsim::Bytes image = randomImage(29, 8000);  // 34 blocks
  std::vector<verdanix::TBlock> plan = verdanix::blockPlan(0, int(image.size()), 0);
  ASSERT_EQ(plan.size(), 34u);
  Fault copy = blockFault(Fault::Kind::Copy, plan[1].start);
  copy.atNext = true;  // it arrives after the request for block 3
  expectExactDownload(image, {copy});
  size_t reads = 0;
  for (const std::string& c : sim.commands()) reads += c.rfind("MR", 0) == 0;
  // 34 blocks, at most five read again after the copy, and a check of at most all of them.
  EXPECT_LE(reads, 2 * plan.size() + 5);
}

// A reply that trickles in a byte every 1.9 s keeps its patience byte by byte, but the attempt
// ends within its bound and the next one gets the block.
TEST_F(ExactDownload, ATricklingReplyIsGivenUpWithinItsBound) {
  vxsim::Bytes image = randomImage(31, 600);
  Fault trickle = blockFault(Fault::Kind::Trickle, 256);
  trickle.ms = 1900;
  vxtest::LogCapture log;
  expectExactDownload(image, {trickle});
  EXPECT_TRUE(log.contains("Error in read: the reply took longer than"));
}

// Without an answer to "MS" a memory fuller than the fallback size is still downloaded whole.
TEST_F(ExactDownload, ASilentMemorySizeDoesNotHideAFullMemory) {
  options.answerMemSize = false;
  options.memSize = 4096;
  vxsim::Bytes image = randomImage(17, 3000);
  ASSERT_NO_FATAL_FAILURE(findInstrument(image));
  EXPECT_EQ(main->panelText(2), "3000 of 3000 Bytes used");
  EXPECT_TRUE(main->meDownload->isEnabled());
  main->btDownloadClick();
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(outputBin(), std::string(image.begin(), image.end()));
}

// A failed download says what happened first; with the erase on nothing is erased.
TEST_F(ExactDownload, ALostLineFailsWithWhereItWasLost) {
  switches.erase = true;
  ASSERT_NO_FATAL_FAILURE(findInstrument(randomImage(18, 2560)));
  Fault cut = blockFault(Fault::Kind::HangUp, 512);
  cut.after = 100;
  sim.injectFault(cut);
  vxtest::LogCapture log;
  expectVisibleFailure("The connection to the instrument was lost at 19%.");
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::HangUp), 1);
  EXPECT_TRUE(log.contains("error in download\n"));
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(Device->state(), 2);
}

TEST_F(ExactDownload, AnEmptyMemoryFailsWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(findInstrument({}));
  expectVisibleFailure("The instrument's memory is empty.");
  expectIdleAndWatched();
}

// An instrument whose record format the program does not know: the version is the cause.
TEST_F(ExactDownload, AnUnsupportedRecordFormatNamesTheVersion) {
  options.version = "1.3.1.7";
  ASSERT_NO_FATAL_FAILURE(findInstrument(randomImage(20, 600)));
  main->btDownloadClick();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, "Unsupported device version: 1.3.1.7");
  EXPECT_EQ(readsOf(0), 0u);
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

// With the erase on, a second reading that gives other bytes (where no sum can see it) keeps
// the instrument's memory, and the box says so after the data are in; a third reading of the
// block that differs agrees with the first, which is kept.
TEST_F(ExactDownload, AnEraseWhoseSecondReadingDiffersDoesNotHappen) {
  switches.erase = true;
  vxsim::Bytes image = randomImage(37, 1500);
  ASSERT_NO_FATAL_FAILURE(findInstrument(image));
  Fault swapped = blockFault(Fault::Kind::Swap, 700);
  swapped.skip = 1;  // the download's own reading of that block goes through
  sim.injectFault(swapped);
  main->btDownloadClick();
  EXPECT_EQ(sim.faultsApplied("MR", Fault::Kind::Swap), 1);
  EXPECT_EQ(outputBin(), std::string(image.begin(), image.end()));
  EXPECT_EQ(main->PageControl->count(), 1);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_EQ(ui.messages[0].text,
            "The instrument's memory was not erased.\nA second reading of its memory did not give the same bytes; a "
            "third reading settled every difference.");
  EXPECT_EQ(count("ME"), 0u);
  EXPECT_EQ(sim.memory(), image);
  expectIdleAndWatched();
}

}  // namespace
