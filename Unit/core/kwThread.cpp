#include "core/kwThread.h"

#include <deque>
#include <system_error>
#include <vector>

namespace kw {

namespace {

// The thread object whose work runs on the calling thread.
thread_local TThread* currentThread = nullptr;

// The registry. Thread objects come and go on the main thread; the lock only keeps an object
// that deletes itself on its own thread (FreeOnTerminate) from racing with the main thread.
std::mutex registryMutex;
std::vector<TThread*> threadList;
std::deque<int> freeIndices;
std::atomic<int> threadUsers{0};

// Threads of objects that delete themselves on their own thread: they cannot join
// themselves, so the main thread joins them later. Each is handed over before its object's
// destructors run, with an event it sets as its last step.
struct Reaper {
  struct Entry {
    std::thread thread;
    THandle ended;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  void add(std::thread t, THandle ended) {
    std::lock_guard lock(mutex);
    entries.push_back({std::move(t), ended});
  }
  // Joins the threads that have ended; with wait, first waits for the others to end, serving
  // the main thread's queue meanwhile (a destructor may still need the main thread).
  void join(bool wait) {
    std::vector<Entry> taken;
    {
      std::lock_guard lock(mutex);
      for (auto it = entries.begin(); it != entries.end();) {
        if (wait || vx::isSignalled(it->ended)) {
          taken.push_back(std::move(*it));
          it = entries.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Entry& e : taken) {
      if (waitForHandle(e.ended, INFINITE, vx::kNoHandle) == waitNoExecutor)
        vx::waitOne(e.ended, INFINITE);
      if (e.thread.joinable()) e.thread.join();
      vx::closeHandle(e.ended);
    }
  }
  // At process exit without the cleanup: a thread still in its object's destruction may wait
  // for a main thread that no longer serves it, so it is left to the end of the process.
  ~Reaper() {
    for (Entry& e : entries) {
      if (!e.thread.joinable()) continue;
      if (vx::isSignalled(e.ended)) e.thread.join();
      else e.thread.detach();
    }
  }
};
Reaper reaper;

}  // namespace

// ---------------------------------------------------------------- thread objects

TThread::TThread() {
  reaper.join(false);
  index_ = registerThread(this);
  handle_ = vx::createEvent(true, false);
}

TThread::~TThread() {
  if (!Suspended) {
    terminate();
    if (currentThread == this) {
      // Deleting itself at the end of its own work: its thread went to the reaper already.
    } else {
      waitFor();
      // Joined whatever the wait said, also when no synchroniser exists.
      if (thread_.joinable()) thread_.join();
    }
  }
  if (handle_ != vx::kNoHandle) vx::closeHandle(handle_);
  if (index_ >= 0) unregisterThread(index_);
}

int TThread::start() {
  std::lock_guard lock(startMutex_);
  if (!Suspended) return 0;
  try {
    thread_ = std::thread(threadProc, this);
  } catch (const std::system_error& e) {
    logPrint("TThread::start -> %s\n", e.what());
    return -1;
  }
  Suspended = false;
  return 1;
}

int TThread::waitFor() {
  // A thread that never started never ends, and a thread cannot outwait itself.
  if (Suspended || currentThread == this) return waitFailed;
  if (vx::isMainThread()) {
    int code = waitForHandle(handle_, INFINITE, vx::kNoHandle);
    if (code != waitNoExecutor) return code;
    // Without a synchroniser no request can be waiting for the main thread.
  }
  return vx::waitOne(handle_, INFINITE) == 0 ? waitSignalled : waitFailed;
}

void TThread::callOnException(TBase*) {
  if (OnException) OnException(caught_);
}

void TThread::threadProc(TThread* self) {
  { std::lock_guard lock(self->startMutex_); }  // start() has stored the thread
  currentThread = self;
  bool failed = false;
  try {
    if (self->Execute) self->Execute(self);
  } catch (const Exception& e) {
    self->caught_ = e;
    failed = true;
  } catch (...) {
    self->caught_ = Exception("Unknown exception");
    failed = true;
  }
  if (failed && self->OnException)
    synchronize(self, closure(self, &TThread::callOnException), 1);
  if (self->OnTerminate) synchronize(self, self->OnTerminate, 1);
  // Deleting itself unless the owner (or the exit's cleanup) is already deleting it; leaving
  // the registry and handing the thread with its end event to the reaper in the same step
  // keeps the cleanup from picking it up half gone or missing it while it still runs.
  THandle ended = vx::kNoHandle;
  {
    std::lock_guard lock(registryMutex);
    if (self->FreeOnTerminate && !self->claimed_) {
      if (self->index_ >= 0 && static_cast<size_t>(self->index_) < threadList.size()) {
        threadList[static_cast<size_t>(self->index_)] = nullptr;
        freeIndices.push_back(self->index_);
      }
      self->index_ = -1;
      ended = self->handle_;
      self->handle_ = vx::kNoHandle;
      reaper.add(std::move(self->thread_), ended);
    }
  }
  if (ended != vx::kNoHandle) {
    delete self;
    currentThread = nullptr;
    vx::setEvent(ended);  // the last touch: nothing of the object or the reaper's entry follows
    return;
  }
  vx::setEvent(self->handle_);  // the last touch of the object
  currentThread = nullptr;
}

void deleteThread(TThread*& thread) {
  if (thread) {
    {
      std::lock_guard lock(registryMutex);
      thread->claimed_ = true;
    }
    // Stopped before the destructors run, so a derived object stays whole while its work
    // still runs.
    if (!thread->Suspended) {
      thread->terminate();
      thread->waitFor();
    }
    delete thread;
  }
  thread = nullptr;
}

// ---------------------------------------------------------------- registry

int registerThread(TThread* thread) {
  std::lock_guard lock(registryMutex);
  if (!freeIndices.empty()) {
    int index = freeIndices.back();
    freeIndices.pop_back();
    threadList[static_cast<size_t>(index)] = thread;
    return index;
  }
  threadList.push_back(thread);
  return static_cast<int>(threadList.size() - 1);
}

void unregisterThread(int index) {
  std::lock_guard lock(registryMutex);
  if (index < 0 || static_cast<size_t>(index) >= threadList.size()) return;
  threadList[static_cast<size_t>(index)] = nullptr;
  freeIndices.push_back(index);
}

TThread* registeredThread(int index) {
  std::lock_guard lock(registryMutex);
  if (index < 0 || static_cast<size_t>(index) >= threadList.size()) return nullptr;
  return threadList[static_cast<size_t>(index)];
}

int registeredSlots() {
  std::lock_guard lock(registryMutex);
  return static_cast<int>(threadList.size());
}

TThreadPool* threadPool = nullptr;

TThreadPool* acquireThreadPool() { return acquireSingleton(threadPool); }

void releaseThreadPool() { releaseSingleton(threadPool); }

void initThreads() {
  threadUsers.fetch_add(1);
  acquireThreadPool();
}

void doneThreads() {
  // Every initThreads took a reference on the pool, so every call gives one back: the pool
  // goes with the last user.
  releaseThreadPool();
  if (threadUsers.fetch_sub(1) - 1 != 0) return;
  // In index order; again until none is left, since a report of an ending thread may make a
  // new thread object.
  for (bool again = true; again;) {
    again = false;
    for (int i = 0; i < registeredSlots(); ++i) {
      TThread* thread = nullptr;
      {
        // Taken and claimed in one step: a self-deleting thread then leaves it to us.
        std::lock_guard lock(registryMutex);
        if (static_cast<size_t>(i) < threadList.size()) thread = threadList[static_cast<size_t>(i)];
        if (thread) thread->claimed_ = true;
      }
      if (!thread) continue;
      deleteThread(thread);
      again = true;
    }
  }
  {
    std::lock_guard lock(registryMutex);
    threadList.clear();
    freeIndices.clear();
  }
  reaper.join(true);
}

}  // namespace kw
