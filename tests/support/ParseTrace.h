#pragma once
// Parses a record and writes every closure call as one line, in the forms the sample writer
// notes (samples/vxSamples.h), so the two can be compared line by line.
#include <string>
#include <vector>

#include "records/kwVxData.h"

namespace vxtest {

struct ParseTrace {
  std::vector<std::string> lines;
  int begins = 0, ends = 0;
};

// Installs every closure on `event`, writing into `trace`.
void traceAll(verdanix::TVxDataEvent& event, ParseTrace& trace);
ParseTrace parseTrace(verdanix::TVxData& data);

}  // namespace vxtest
