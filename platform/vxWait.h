#pragma once
// Waitable objects: manual- and auto-reset events (thread ends are manual-reset events set by
// the ending thread) and a wait for any one of several objects. A handle is a file
// descriptor: events are eventfds, signalled while readable, and any other readable
// descriptor (a serial line, a pipe) can be waited on together with them.
#include <cstddef>

namespace vx {

using Handle = int;
constexpr Handle kNoHandle = -1;           // "none"; never a valid object
constexpr unsigned kInfinite = 0xFFFFFFFFu;  // wait without time limit
constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr int kMaxWaitObjects = 64;

// A new event, or kNoHandle when the system has no descriptor left.
Handle createEvent(bool manualReset, bool signalled);
// False when the handle is no open event of this process (other descriptors are left alone).
bool setEvent(Handle h);
bool resetEvent(Handle h);
bool closeHandle(Handle h);
// Signalled (readable) without waiting; false for a bad handle.
bool isSignalled(Handle h);

// Waits until one of the objects is signalled or ms have passed (kInfinite: no limit).
// When several are signalled the one with the lowest index wins; an auto-reset event that
// wins is reset, nothing else changes. Returns the index, kWaitTimeout, or kWaitFailed when
// a handle is -1 or not open or count is not 1..64. A handle must stay open while waited on.
int waitAny(const Handle* handles, int count, unsigned ms);
inline int waitOne(Handle h, unsigned ms) { return waitAny(&h, 1, ms); }

// Number of open events (for leak checks in tests).
std::size_t openHandles();

}  // namespace vx
