// Downloads from the simulated instrument on a line that damages answers in ways the 8-bit sum
// cannot always see: damage that keeps the sum after two damaged sums, and bursts of random
// bytes over many seeded downloads. Each download runs as the program runs it (the download
// job, with output.bin) and must keep the instrument's exact bytes, or name every byte it could
// not settle; a wrong byte is never kept as good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturedLog.h"
#include "link/kwDownload.h"
#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "vxsim.h"

namespace {

struct Kept {
  std::string file;                      // output.bin
  std::vector<verdanix::TBlock> damaged;  // the bytes the job names
  std::string report;
  std::string cause;  // why the download failed ("" when it did not)
};

// A download job from a simulator started with `options` and `faults`, with the erase after it
// when `erase`.
Kept download(vxsim::Simulator& sim, const vxsim::Options& options, const std::vector<std::string>& faults,
              bool erase = false) {
  const std::string path = sim.start(options);
  for (const std::string& f : faults) sim.injectFault(vxsim::parseFault(f));
  verdanix::TSerial port;
  EXPECT_TRUE(port.open(path, "baud=57600 parity=N data=8 stop=1"));
  verdanix::TVerdanix device(&port, "Verdanix-0001", "1.3.1.6");
  vxtest::TempFolder folder;
  verdanix::TDownloadJob job(device, folder.path() + "/output.bin");
  verdanix::TVxData* record = job.run(nullptr, erase);
  Kept k{vxtest::readFile(folder.path() + "/output.bin"), job.damaged(), job.report(), record ? "" : device.failureCause()};
  if (record) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->image), size_t(record->length)), k.file);
    record->release();
  }
  return k;
}

// The first byte that differs from the image and lies in no range the job named; -1 when none.
long wrongUntold(const Kept& k, const vxsim::Bytes& image) {
  if (k.file.size() != image.size()) return 0;
  for (size_t i = 0; i < image.size(); ++i) {
    if (static_cast<unsigned char>(k.file[i]) == image[i]) continue;
    bool named = false;
    for (const verdanix::TBlock& b : k.damaged) named = named || (long(i) >= b.start && long(i) < b.end());
    if (!named) return long(i);
  }
  return -1;
}

}  // namespace

// Two damaged sums early in the download, then, on a third of the later replies, two data bytes
// changed by +d and -d so that the sum holds.
TEST(DamagedLine, DamageThatKeepsTheSumAfterDamagedSumsIsNeverKept) {
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsim::demoImage(300);  // 4500 bytes
  options.seed = 7;
  const Kept k = download(sim, options, {"MR:checksum:skip=1,count=2", "MR:keepsum:skip=4,count=-1,p=0.33,value=5"});
  EXPECT_GE(sim.faultsApplied("MR", vxsim::Fault::Kind::Checksum), 2);
  EXPECT_GE(sim.faultsApplied("MR", vxsim::Fault::Kind::KeepSum), 3);
  EXPECT_EQ(wrongUntold(k, options.image), -1) << k.report;
  if (!k.damaged.empty()) {
    EXPECT_EQ(k.report.rfind("No two readings agree on bytes ", 0), 0u) << k.report;
  }
}

// Bursts of random bytes (20 ms every 250 ms) on a paced line, one download for each seed.
class RandomBursts : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomBursts, NeverLeaveAWrongByteKept) {
  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = vxsim::demoImage(200);  // 3000 bytes
  options.pace = true;
  options.noisePeriodMs = 250;
  options.noiseBurstMs = 20;
  options.noiseModel = vxsim::NoiseModel::Random;
  options.seed = GetParam();
  const Kept k = download(sim, options, {});
  EXPECT_GT(sim.noiseBytes(), 0) << "no burst hit a reply";
  EXPECT_EQ(wrongUntold(k, options.image), -1) << k.report;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBursts, ::testing::Range(1u, 13u));

// An instrument that pauses before each checksum, and one stray byte in front of one reply after
// a damaged answer, where each block is taken on its own exchange: the stray byte makes that
// reply whole before its checksum came, so its sum is wrong and the block is asked again at once,
// while the checksum is still on its way. That checksum then stands in front of the same
// request's reply, which reads with a right sum, turned round by its own end. The block is taken
// only once the exchange after it is clean: here it is not, so it is read again after a calm. The
// stray byte comes in the first reading after its damaged answer or in the check, at a block in
// the middle or at the last one (20 and 39, where a probe after it shows the checksum): either way
// both readings hold the instrument's bytes, and the memory is erased.
TEST(DamagedLine, AStrayByteBeforeAReplyWhoseChecksumIsLateNeverTurnsTheNextReplyRound) {
  for (int skip : {9, 14, 20, 26, 33, 39}) {
    vxsim::Simulator sim;
    vxsim::Options options;
    options.image = vxsim::demoImage(300);  // 4500 bytes, 19 blocks
    const Kept k = download(sim, options,
                            {"MR:checksum:skip=1,count=1", "MR:sumpause:ms=20,count=-1",
                             "MR:stray:value=77,skip=" + std::to_string(skip) + ",count=1"},
                            true);
    EXPECT_EQ(sim.faultsApplied("MR", vxsim::Fault::Kind::Stray), 1) << skip;
    EXPECT_EQ(wrongUntold(k, options.image), -1) << skip << ": " << k.report;
    EXPECT_EQ(k.report, "") << skip;
    EXPECT_TRUE(sim.memory().empty()) << skip << ": the instrument was not erased";
  }
}

// A line that takes longer over a reply than its rate says (an instrument that pauses before
// each checksum, or in the middle of each reply; bytes spread by jitter on a paced line), and
// one damaged sum early in the download. Before that failure a reply has half a second past its
// line time to be whole; after it, every reply of this line misses the shorter patience of a
// troubled line in the same way, however often it is asked. The download still gives the
// instrument's exact bytes: a line slower than the wait is no reason to fail.
TEST(DamagedLine, ALineSlowerThanItsRateAfterOneDamagedSumStillGivesTheExactBytes) {
  struct Case {
    const char* what;
    const char* slow;  // the fault on every reply, "" for none
    bool pace;
    int jitterMs;
  } cases[] = {
      {"a pause of 80 ms before each checksum", "MR:sumpause:ms=80,count=-1", false, 0},
      {"a pause of 150 ms before each checksum", "MR:sumpause:ms=150,count=-1", false, 0},
      {"a pause of 150 ms after 100 bytes of each reply", "MR:gap:after=100,ms=150,count=-1", false, 0},
      {"up to 10 ms of jitter between the chunks of a paced reply", "", true, 10},
  };
  for (const Case& c : cases) {
    vxsim::Simulator sim;
    vxsim::Options options;
    options.image = vxsim::demoImage(300);  // 4500 bytes
    options.pace = c.pace;
    options.jitterMs = c.jitterMs;
    std::vector<std::string> faults{"MR:checksum:skip=1,count=1"};
    if (*c.slow) faults.push_back(c.slow);
    const Kept k = download(sim, options, faults);
    EXPECT_EQ(sim.faultsApplied("MR", vxsim::Fault::Kind::Checksum), 1) << c.what;
    if (std::string(c.slow).find("sumpause") != std::string::npos) {
      EXPECT_GT(sim.faultsApplied("MR", vxsim::Fault::Kind::SumPause), 2) << c.what;
    }
    if (std::string(c.slow).find("gap") != std::string::npos) {
      EXPECT_GT(sim.faultsApplied("MR", vxsim::Fault::Kind::Gap), 2) << c.what;
    }
    EXPECT_TRUE(k.file == std::string(options.image.begin(), options.image.end()))
        << c.what << ": " << (k.file.empty() ? "nothing downloaded: " + k.cause : "other bytes kept; " + k.report);
    EXPECT_TRUE(k.damaged.empty()) << c.what;
  }
}
