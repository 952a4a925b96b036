#pragma once
// Waitable objects: manual- and auto-reset events (thread ends are manual-reset events set by
// the ending thread) and a wait for any one of several objects. All objects live in one
// process-wide hub guarded by one mutex and one condition variable.
#include <cstddef>

namespace vx {

using Handle = int;
constexpr Handle kNoHandle = -1;           // "none"; never a valid object
constexpr unsigned kInfinite = 0xFFFFFFFFu;  // wait without time limit
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr int kMaxWaitObjects = 64;

// A new event; never returns kNoHandle or 0. Handles are not reused.
Handle createEvent(bool manualReset, bool signalled);
// False when the handle names no open object.
bool setEvent(Handle h);
bool resetEvent(Handle h);
bool closeHandle(Handle h);
// Signalled state without waiting (false for an unknown handle).
bool isSignalled(Handle h);

// Waits until one of the objects is signalled or ms have passed (kInfinite: no limit).
// When several are signalled the one with the lowest index wins; an auto-reset event that
// wins is reset, nothing else changes. Returns the index, kWaitTimeout, or kWaitFailed when
// a handle is not open (also when it is closed during the wait), count is not 1..64.
int waitAny(const Handle* handles, int count, unsigned ms);
inline int waitOne(Handle h, unsigned ms) { return waitAny(&h, 1, ms); }

// Number of open objects (for leak checks in tests).
std::size_t openHandles();

}  // namespace vx
