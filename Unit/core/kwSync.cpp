/*
 * Wraps platform events and a recursive mutex, and runs closures on the main thread for other
 * threads. A worker's addRequest queues a request and posts a message to a hidden window, whose
 * procedure runs one request per message and reposts, so the queue drains one request per message.
 * On the main thread, every wait through wait() also watches the pending event and runs requests
 * between waits. A requester that waits holds a done event shared with its request, and withdraws
 * the request if its wait ends first. The one instance lives in syncExecute between
 * initSynchronize and doneSynchronize.
 */
#include "core/kwSync.h"

#include <algorithm>

namespace kw {

// ---------------------------------------------------------------- events and locks

TEvent::TEvent() : handle_(vx::createEvent(true, false)) {}

TEvent::~TEvent() {
  if (handle_ != vx::kNoHandle) vx::closeHandle(handle_);
}

void TEvent::set() {
  if (handle_ != vx::kNoHandle) vx::setEvent(handle_);
}

void TEvent::reset() {
  if (handle_ != vx::kNoHandle) vx::resetEvent(handle_);
}

// Goes through waitForHandle, so a main-thread wait on an event keeps serving queued requests;
// without a synchroniser it returns waitNoExecutor at once, without waiting.
int TEvent::wait(unsigned ms, THandle extra) { return waitForHandle(handle_, ms, extra); }

void TCritical::enter() { mutex_.lock(); }

void TCritical::leave() { mutex_.unlock(); }

// ---------------------------------------------------------------- synchroniser

TSyncExecute* syncExecute = nullptr;

TSyncExecute* acquireSyncExecute() { return acquireSingleton(syncExecute); }

void releaseSyncExecute() { releaseSingleton(syncExecute); }

TSyncExecute::TSyncExecute()
    : window_(vx::allocateWindow([this](unsigned message) { wndProc(message); })) {}

TSyncExecute::~TSyncExecute() {
  // Setting stop_ before the window goes wakes every requester blocked in addRequest with
  // waitStopped, so each one withdraws its request.
  stop();
  vx::deallocateWindow(window_);
  // The events close with their members; the queue frees its requests unrun.
}

void TSyncExecute::wndProc(unsigned message) {
  if (message == syncMessage) executeRequest();
}

void TSyncExecute::stop() { stop_.set(); }

std::size_t TSyncExecute::queued() {
  std::lock_guard lock(queue_);
  return queue_.size();
}

void TSyncExecute::addRequest(TBase* argument, const TProc& proc, int wait) {
  const bool onMain = vx::isMainThread();
  TSyncRequest request;
  // The main thread posts nothing, so its request runs inside the wait below when that wait sees
  // pending_; it therefore always needs a done event.
  if (wait != 0 || onMain) request.done = std::make_shared<TEvent>();
  request.argument = argument;
  request.Proc = proc;
  // Copied before the request is moved into the queue, so the requester still holds the event.
  std::shared_ptr<TEvent> done = request.done;
  {
    std::lock_guard lock(queue_);
    queue_.push_back(std::move(request));
    // Set under the same lock executeRequest uses to reset it, so pending_ is signalled exactly
    // while the queue is non-empty.
    pending_.set();
  }
  if (!onMain) vx::postMessage(window_, syncMessage);
  if (!done) return;
  if (done->wait(INFINITE, vx::kNoHandle) != waitSignalled) {
    // The wait ended without the request having run (the synchroniser is stopping): take it
    // back so it does not run after its requester has given up on it.
    std::lock_guard lock(queue_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const TSyncRequest& r) { return r.done == done; });
    if (it != queue_.end()) {
      queue_.erase(it);
      // Without this reset, main-thread waits would keep waking on an empty queue.
      if (queue_.empty()) pending_.reset();
    }
  }
}

int TSyncExecute::executeRequest() {
  TSyncRequest request;
  bool taken = false;
  {
    std::lock_guard lock(queue_);
    if (!queue_.empty()) {
      request = std::move(queue_.front());
      queue_.pop_front();
      taken = true;
    }
    if (queue_.empty()) pending_.reset();
  }
  // Returns 0 for a message that found the queue empty, which the reposting below makes normal.
  if (!taken) return 0;
  try {
    // Runs outside the lock, so Proc may queue further requests without blocking.
    if (request.Proc) request.Proc(request.argument);
  } catch (...) {
    logPrint("TSyncExecute::executeRequest -> Error in request.Proc\n");
  }
  // Set even after an exception, so a waiting requester is not left blocked.
  if (request.done) request.done->set();
  vx::postMessage(window_, syncMessage);
  return 1;
}

int TSyncExecute::wait(THandle handle, unsigned ms, THandle extra) {
  THandle handles[4];
  int count = 0;
  if (vx::isMainThread()) {
    handles[count++] = handle;
    handles[count++] = pending_.handle();
    handles[count++] = stop_.handle();
    if (extra != vx::kNoHandle) handles[count++] = extra;
    for (;;) {
      // r is the index of the signalled handle. On the main thread with an extra handle this is
      // {handle, pending, stop, extra}, so 2 or 3 means waitStopped.
      int r = vx::waitAny(handles, count, ms);
      if (r == 0) return waitSignalled;
      if (r == 1) {
        executeRequest();
        // Each request restarts the full ms, so the total wait can exceed ms.
        continue;  // the full time-out again
      }
      if (r == 2 || r == 3) return waitStopped;
      if (r == vx::kWaitTimeout) return waitTimeout;
      return waitFailed;
    }
  }
  handles[count++] = handle;
  handles[count++] = stop_.handle();
  if (extra != vx::kNoHandle) handles[count++] = extra;
  // Off the main thread the list is {handle, stop, extra}, so 1 or 2 means waitStopped.
  int r = vx::waitAny(handles, count, ms);
  if (r == 0) return waitSignalled;
  if (r == 1 || r == 2) return waitStopped;
  if (r == vx::kWaitTimeout) return waitTimeout;
  return waitFailed;
}

// ---------------------------------------------------------------- free functions

void initSynchronize() {
  logPrint("init synchronize\n");
  acquireSyncExecute();
}

void doneSynchronize() {
  logPrint("done synchronize\n");
  releaseSyncExecute();
}

void synchronize(TBase* argument, const TProc& proc, int wait) {
  if (TSyncExecute* executor = syncExecute) executor->addRequest(argument, proc, wait);
}

int waitForHandle(THandle handle, unsigned ms, THandle extra) {
  if (TSyncExecute* executor = syncExecute) return executor->wait(handle, ms, extra);
  return waitNoExecutor;
}

}  // namespace kw
