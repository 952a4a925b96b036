#include "link/kwReplies.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/kwUtils.h"

namespace verdanix {

std::atomic<int> replyTimeout{1};

void setReplyTimeout(long long seconds) {
  replyTimeout = int(std::clamp<long long>(seconds, kMinReplyTimeout, kMaxReplyTimeout));
}

int replyPolls() { return std::clamp(replyTimeout.load(), kMinReplyTimeout, kMaxReplyTimeout) * 10; }

namespace {
// The product's instrument and its sibling models; every one is served alike.
const char* const kModelNames[14] = {
    "Verdanix",      "VerdanixMini", "VerdanixPro",  "VerdanixN",    "VerdanixOD",
    "VerdanixPAR",   "VerdanixZOLI", "VerdanixNDVI", "VerdanixPRI",  "VerdanixOJIP",
    "VerdanixFluor", "VerdanixLux",  "VerdanixLab",  "VerdanixField",
};

bool fieldEquals(const std::string& reply, const char* word) {
  // Fields counted from 0 (the first field, or nothing when the reply begins with a separator)
  // until the first empty one; a reply has at most as many fields as bytes.
  for (int n = 0; n <= int(reply.size()) + 1; ++n) {
    std::string field = kw::getToken(reply.c_str(), n, "- ");
    if (field.empty()) return false;
    if (field == word) return true;
  }
  return false;
}

// One decimal field of the version text; fields beyond any real version are held to a million
// so that the numbers made from them cannot overflow.
int field(const std::string& version, int n) {
  long long v = std::strtoll(kw::getToken(version.c_str(), n, ".").c_str(), nullptr, 10);
  return int(std::clamp<long long>(v, -1000000, 1000000));
}
}  // namespace

bool hasBusyField(const std::string& reply) { return fieldEquals(reply, "Busy"); }
bool hasBootField(const std::string& reply) { return fieldEquals(reply, "Boot"); }
std::string modelOf(const std::string& reply) { return kw::getToken(reply.c_str(), 1, "-"); }

const char* const* instrumentModels(int& count) {
  count = int(sizeof kModelNames / sizeof kModelNames[0]);
  return kModelNames;
}

bool isInstrumentModel(const std::string& model) {
  return std::find(std::begin(kModelNames), std::end(kModelNames), model) != std::end(kModelNames);
}

int generationOf(const std::string& version) { return 10 * field(version, 1) + field(version, 2); }
int recordFormatOf(const std::string& version) { return 10 * field(version, 3) + field(version, 4); }

long long parseDecimalReply(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return v;  // LLONG_MIN or LLONG_MAX beyond the range
}

}  // namespace verdanix
