#include "vxWait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace vx {

namespace {

// The events this process made, with their kind (true: manual reset).
struct Registry {
  std::mutex mutex;
  std::unordered_map<Handle, bool> events;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may still wait at exit
  return *r;
}

// Takes the signal of an event (drains its counter); false when it had none.
bool drain(Handle h) {
  std::uint64_t value = 0;
  for (;;) {
    if (::read(h, &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;
  }
}

// Whether a ready descriptor is won by this waiter: always, unless it is an auto-reset event
// whose signal another thread took first.
bool claim(Handle h) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.events.find(h);
  if (it == r.events.end() || it->second) return true;
  return drain(h);
}

}  // namespace

Handle createEvent(bool manualReset, bool signalled) {
  Handle h = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (h < 0) return kNoHandle;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.events[h] = manualReset;
  return h;
}

// set, reset and close hold the registry lock across their system call, so a descriptor
// number that was closed and reused is never written to, and a close follows every set that
// began before it.
bool setEvent(Handle h) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.events.count(h)) return false;
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(h, &one, sizeof one) == sizeof one) return true;
    if (errno == EAGAIN) return true;  // the counter is full: it is signalled anyway
    if (errno != EINTR) return false;
  }
}

bool resetEvent(Handle h) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.events.count(h)) return false;
  drain(h);
  return true;
}

bool closeHandle(Handle h) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.events.erase(h) == 0) return false;
  ::close(h);
  return true;
}

bool isSignalled(Handle h) {
  if (h < 0) return false;
  pollfd p{h, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
         !(p.revents & POLLNVAL);
}

std::size_t openHandles() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.events.size();
}

int waitAny(const Handle* handles, int count, unsigned ms) {
  if (!handles || count < 1 || count > kMaxWaitObjects) return kWaitFailed;
  pollfd fds[kMaxWaitObjects];
  for (int i = 0; i < count; ++i) {
    if (handles[i] < 0) return kWaitFailed;
    fds[i] = pollfd{handles[i], POLLIN, 0};
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int timeout = -1;
    if (ms != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = left.count() <= 0 ? 0 : left.count() > INT_MAX ? INT_MAX
                                                                : static_cast<int>(left.count());
    }
    int rc = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc == 0) {
      if (ms != kInfinite && Clock::now() >= deadline) return kWaitTimeout;
      continue;
    }
    // The first ready object in the caller's order wins. An auto-reset event is only won by
    // taking its signal; when another thread took it first, the next ready one is looked at.
    for (int i = 0; i < count; ++i) {
      short re = fds[i].revents;
      if (re & POLLNVAL) return kWaitFailed;
      if (!(re & (POLLIN | POLLHUP | POLLERR))) continue;
      if (claim(handles[i])) return i;
    }
  }
}

}  // namespace vx
