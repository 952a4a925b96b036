/*
 * A single process-wide queue, guarded by one mutex, maps handles to shared window procedures and
 * holds pending window and message pairs in the order they were posted. postMessage appends a pair
 * and calls the wake hook under the lock. pumpOne pops the oldest pair, copies the procedure's
 * shared pointer and runs it after the lock is released. deallocateWindow removes a window
 * together with its queued messages, and processMessages runs the installed hook or, without one,
 * drains the queue itself.
 */
#include "vxMessages.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vx {

namespace {

struct Message {
  WindowHandle window;
  unsigned message;
};

struct Queue {
  std::mutex mutex;
  std::deque<Message> messages;
  std::unordered_map<WindowHandle, std::shared_ptr<WindowProc>> windows;
  WindowHandle next = 1;
  std::function<void()> wake;
  std::function<void()> processHook;
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: workers may post during static teardown
  return *q;
}

std::atomic<std::thread::id> mainId{std::this_thread::get_id()};

}  // namespace

bool isMainThread() { return std::this_thread::get_id() == mainId.load(); }

void setMainThread() { mainId.store(std::this_thread::get_id()); }

WindowHandle allocateWindow(WindowProc proc) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  // Handles start at 1, so 0 never names a window.
  WindowHandle id = q.next++;
  if (q.next <= 0) q.next = 1;
  q.windows[id] = std::make_shared<WindowProc>(std::move(proc));
  return id;
}

void deallocateWindow(WindowHandle window) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.windows.erase(window);
  // Purging the window's queued messages keeps a later pumpOne from taking them after the window
  // is gone.
  std::erase_if(q.messages, [window](const Message& m) { return m.window == window; });
}

bool postMessage(WindowHandle window, unsigned message) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  // Posting to an unknown handle neither queues anything nor wakes the main loop.
  if (!q.windows.count(window)) return false;
  q.messages.push_back({window, message});
  if (q.wake) q.wake();
  return true;
}

bool pumpOne() {
  Queue& q = queue();
  std::shared_ptr<WindowProc> proc;
  unsigned message = 0;
  {
    std::lock_guard lock(q.mutex);
    if (q.messages.empty()) return false;
    Message m = q.messages.front();
    q.messages.pop_front();
    auto it = q.windows.find(m.window);
    // The copied shared pointer keeps the procedure alive even if the window is deallocated while
    // it runs; a message whose window has gone is still popped and counts as taken.
    if (it != q.windows.end()) proc = it->second;
    message = m.message;
  }
  // Running outside the lock lets a procedure post messages or deallocate windows without
  // deadlocking.
  if (proc && *proc) (*proc)(message);
  return true;
}

int pumpMessages() {
  int n = 0;
  while (pumpOne()) ++n;
  return n;
}

std::size_t pendingMessages() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.messages.size();
}

void setWakeHook(std::function<void()> hook) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.wake = std::move(hook);
  // Each message already waiting gets one wake-up, so with 3 queued the new hook is called 3
  // times.
  if (q.wake)
    for (std::size_t i = 0; i < q.messages.size(); ++i) q.wake();
}

void processMessages() {
  std::function<void()> hook;
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    // The hook is copied under the lock and called outside it, so it may pump the queue or replace
    // itself.
    hook = q.processHook;
  }
  if (hook) hook();
  else pumpMessages();
}

void setProcessMessagesHook(std::function<void()> hook) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.processHook = std::move(hook);
}

}  // namespace vx
