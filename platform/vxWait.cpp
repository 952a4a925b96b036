#include "vxWait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace vx {

namespace {

struct Object {
  bool manualReset = true;
  bool signalled = false;
};

struct Hub {
  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Handle, Object> objects;
  Handle next = 1;
};

Hub& hub() {
  static Hub* h = new Hub;  // never destroyed: threads may still wait during static teardown
  return *h;
}

}  // namespace

Handle createEvent(bool manualReset, bool signalled) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  Handle id = h.next++;
  if (h.next <= 0) h.next = 1;  // wrapped after two billion handles; skip the reserved values
  h.objects[id] = Object{manualReset, signalled};
  return id;
}

bool setEvent(Handle id) {
  Hub& h = hub();
  {
    std::lock_guard lock(h.mutex);
    auto it = h.objects.find(id);
    if (it == h.objects.end()) return false;
    it->second.signalled = true;
  }
  h.changed.notify_all();
  return true;
}

bool resetEvent(Handle id) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  auto it = h.objects.find(id);
  if (it == h.objects.end()) return false;
  it->second.signalled = false;
  return true;
}

bool closeHandle(Handle id) {
  Hub& h = hub();
  {
    std::lock_guard lock(h.mutex);
    if (h.objects.erase(id) == 0) return false;
  }
  h.changed.notify_all();  // waiters on it see it gone and fail
  return true;
}

bool isSignalled(Handle id) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  auto it = h.objects.find(id);
  return it != h.objects.end() && it->second.signalled;
}

std::size_t openHandles() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  return h.objects.size();
}

int waitAny(const Handle* handles, int count, unsigned ms) {
  if (!handles || count < 1 || count > kMaxWaitObjects) return kWaitFailed;
  Hub& h = hub();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  constexpr int kNone = -3;
  // The first signalled object in the caller's order, kWaitFailed or kNone.
  auto scan = [&]() {
    for (int i = 0; i < count; ++i) {
      auto it = h.objects.find(handles[i]);
      if (it == h.objects.end()) return kWaitFailed;
      if (it->second.signalled) {
        if (!it->second.manualReset) it->second.signalled = false;
        return i;
      }
    }
    return kNone;
  };
  std::unique_lock lock(h.mutex);
  for (;;) {
    int found = scan();
    if (found != kNone) return found;
    if (ms == kInfinite) {
      h.changed.wait(lock);
    } else if (h.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      found = scan();  // an object signalled right at the deadline still counts
      return found != kNone ? found : kWaitTimeout;
    }
  }
}

}  // namespace vx
