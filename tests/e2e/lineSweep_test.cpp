// Downloads from the simulated instrument over a line that misbehaves as real lines do, swept
// over the instrument's answer time (0 to 250 ms) and the fault's delay (0 to 2500 ms), paced at
// 57600 baud in both directions, on random images. A fault that applies a bounded number of
// times leaves the line able to deliver every block, so the download must give the instrument's
// exact bytes; only a fault that applies for ever may end in a visible failure with a cause
// (and never in other bytes). A line that only behaves like real hardware (slow answers, USB
// adapter bursts, jitter) gives the exact bytes as well. The cases of one fault run side by
// side: each has its own simulated instrument and port.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "RandomImage.h"
#include "SimFaults.h"
#include "records/kwRecords.h"
#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "vxsim.h"

namespace {

using vxsim::Fault;

enum class Line {
  Late,              // the first reply to block 2 comes `delay` late
  CopyOnIdleLine,    // block 2's reply comes once more, `delay` after it
  CopyAfterRequest,  // block 2's reply comes once more, `delay` after the next request
  StrayChecksum,     // a byte equal to block 2's checksum before it; its checksum `delay` late
  Gap,               // block 2's reply stops for `delay` after 100 bytes
  ChecksumPause,     // block 2's checksum comes `delay` late
  CopyBeforeLast,    // the reply before the last comes again after the last request, whose
                     // own reply is `delay` late
  Delivery,          // no fault: only the line's delivery (see `adapter` and `jitter`)
};

struct Group {
  const char* name;
  Line line;
  int adapter = -1; // Delivery: the adapter's latency timer (-1: none)
  int jitter = 0;   // Delivery: jitter between chunks (ms)
};

void PrintTo(const Group& g, std::ostream* os) { *os << g.name; }

constexpr int kImageBytes = 1280;  // six blocks (five of 256 bytes when all were as long)
const int kTurnarounds[] = {0, 20, 60, 160, 250};
const int kDelays[] = {0, 100, 200, 400, 1000, 2500};

using vxtest::blockFault;

struct Outcome {
  std::string name;
  bool exact = false;
  bool visibleFailure = false;
  bool faultApplied = true;
  bool permanent = false;  // a fault applies for ever
  std::string detail;
};

Outcome runCase(const Group& g, int turnaround, int delay, unsigned seed) {
  Outcome out;
  std::ostringstream name;
  name << g.name << " turnaround " << turnaround << " ms";
  if (g.line != Line::Delivery) name << ", delay " << delay << " ms";
  out.name = name.str();

  vxsim::Bytes image = vxtest::randomImage(seed, kImageBytes);
  const std::vector<verdanix::TBlock> plan = verdanix::blockPlan(0, kImageBytes, 0);
  const long second = plan[2].start, beforeLast = plan[plan.size() - 2].start, last = plan.back().start;
  std::vector<Fault> faults;
  switch (g.line) {
    case Line::Late: {
      Fault f = blockFault(Fault::Kind::Late, second);
      f.ms = delay;
      faults.push_back(f);
      break;
    }
    case Line::CopyOnIdleLine:
    case Line::CopyAfterRequest: {
      Fault f = blockFault(Fault::Kind::Copy, second);
      f.ms = delay;
      f.atNext = g.line == Line::CopyAfterRequest;
      faults.push_back(f);
      break;
    }
    case Line::StrayChecksum: {
      Fault stray = blockFault(Fault::Kind::Stray, second);
      stray.value = vxtest::blockChecksum(image, plan[2].start, plan[2].length);
      Fault pause = blockFault(Fault::Kind::SumPause, second);
      pause.ms = delay;
      faults = {stray, pause};
      break;
    }
    case Line::Gap: {
      Fault f = blockFault(Fault::Kind::Gap, second);
      f.after = 100;
      f.ms = delay;
      faults.push_back(f);
      break;
    }
    case Line::ChecksumPause: {
      Fault f = blockFault(Fault::Kind::SumPause, second);
      f.ms = delay;
      faults.push_back(f);
      break;
    }
    case Line::CopyBeforeLast: {
      Fault copy = blockFault(Fault::Kind::Copy, beforeLast);
      copy.atNext = true;
      Fault late = blockFault(Fault::Kind::Late, last);
      late.ms = delay;
      faults = {copy, late};
      break;
    }
    case Line::Delivery: break;
  }

  vxsim::Simulator sim;
  vxsim::Options options;
  options.image = image;
  options.memSize = 4096;
  options.pace = true;
  options.turnaroundMs = turnaround;
  options.adapterLatencyMs = g.adapter;
  options.jitterMs = g.jitter;
  options.clockRuns = false;
  options.seed = seed;
  options.version = "1.1.1.6";  // no calibration table to read
  std::string path = sim.start(options);
  verdanix::TSerial port;
  if (!port.open(path, "baud=57600 parity=N data=8 stop=1")) {
    out.detail = "the port does not open: " + port.lastError();
    return out;
  }
  verdanix::TVerdanix device(&port, "Verdanix-0001", options.version);
  if (device.memLast() != kImageBytes) {
    out.detail = "the instrument was not asked right: ML " + std::to_string(device.memLast());
    return out;
  }
  for (const Fault& f : faults) {
    sim.injectFault(f);
    if (f.count < 0) out.permanent = true;
  }
  verdanix::TVxData* record = device.download(nullptr);
  for (const Fault& f : faults)
    if (sim.faultsApplied(f.command, f.kind) < 1) out.faultApplied = false;
  if (record) {
    out.exact = vxsim::Bytes(record->image, record->image + record->length) == image;
    if (!out.exact) out.detail = "the record holds other bytes than the instrument";
    record->release();
  } else {
    out.visibleFailure = !device.failureCause().empty();
    out.detail = device.failureCause().empty() ? "no record and no cause" : "failed: " + device.failureCause();
  }
  port.close();
  sim.stop();
  return out;
}

class LineSweep : public testing::TestWithParam<Group> {};

TEST_P(LineSweep, GivesTheExactBytesUnlessTheFaultIsPermanent) {
  const Group& g = GetParam();
  std::vector<std::future<Outcome>> running;
  unsigned seed = 1000 * unsigned(g.line) + unsigned(g.adapter + 1) * 17 + unsigned(g.jitter);
  for (int turnaround : kTurnarounds) {
    if (g.line == Line::Delivery) {
      running.push_back(std::async(std::launch::async, runCase, g, turnaround, 0, ++seed));
      continue;
    }
    for (int delay : kDelays) running.push_back(std::async(std::launch::async, runCase, g, turnaround, delay, ++seed));
  }
  for (auto& r : running) {
    Outcome o = r.get();
    EXPECT_TRUE(o.faultApplied) << o.name << ": the fault never applied";
    if (o.permanent)
      EXPECT_TRUE(o.exact || o.visibleFailure) << o.name << ": " << o.detail;
    else
      EXPECT_TRUE(o.exact) << o.name << ": " << o.detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineSweep,
    testing::Values(Group{"ALateReply", Line::Late}, Group{"ACopyOnTheIdleLine", Line::CopyOnIdleLine},
                    Group{"ACopyAfterTheNextRequest", Line::CopyAfterRequest},
                    Group{"AStrayByteEqualToTheChecksum", Line::StrayChecksum},
                    Group{"AGapInsideABlock", Line::Gap}, Group{"ALateChecksum", Line::ChecksumPause},
                    Group{"ACopyBeforeTheLastBlockAndItsOwnReplyLate", Line::CopyBeforeLast},
                    Group{"SlowAnswersOnly", Line::Delivery}, Group{"AnAdapterWithA16msTimer", Line::Delivery, 16},
                    Group{"AnAdapterWithA1msTimer", Line::Delivery, 1}, Group{"JitterBetweenBytes", Line::Delivery, -1, 4}),
    [](const testing::TestParamInfo<Group>& info) { return std::string(info.param.name); });

}  // namespace
