#pragma once
// What the instrument says and how long it may take: the reply time-out, the limits on its
// answers, the fields of its identification and version texts, and its model names.
#include <atomic>
#include <string>

namespace verdanix {

// Seconds the instrument has to answer a text (the patience of a text reply).
extern std::atomic<int> replyTimeout;
// The range a stored or chosen reply time-out is taken in (a minute per byte at most).
constexpr int kMinReplyTimeout = 1;
constexpr int kMaxReplyTimeout = 6000;
// Stores a reply time-out, held to the range above.
void setReplyTimeout(long long seconds);
// The 100 ms polls of the reply time-out (replyTimeout x 10, never overflowing).
int replyPolls();
// The patience of a text reply, in milliseconds.
inline int replyPatienceMs() { return replyPolls() * 100; }

// Limits on what the instrument may send.
constexpr int kMaxReplyText = 255;        // bytes of one text reply
constexpr int kMaxTableEntries = 1024;    // entries of one calibration-table reply
constexpr int kMaxMemory = 64 * 1024 * 1024;  // bytes of instrument memory

// The identification probe: the same two letters for the search, the watch and the link.
inline constexpr char kProbe[3] = "WH";

// Fields of an identification reply, split at '-' and ' '.
bool hasBusyField(const std::string& reply);
bool hasBootField(const std::string& reply);
// The model name of an identification reply (its text before the first '-'), and whether it
// names one of the instruments the program serves.
std::string modelOf(const std::string& reply);
bool isInstrumentModel(const std::string& model);
// The model names the program serves, `count` of them.
const char* const* instrumentModels(int& count);
// Generation (10 x field 1 + field 2) and record format (10 x field 3 + field 4) of a
// version text such as "1.3.1.6".
int generationOf(const std::string& version);
int recordFormatOf(const std::string& version);
// A decimal reply of the instrument ("MS", "ML"): 0 for a reply that is no number; values
// beyond the int range saturate.
long long parseDecimalReply(const std::string& text);

}  // namespace verdanix
