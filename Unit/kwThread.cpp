#include "kwThread.h"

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

// Threads of objects that deleted themselves on their own thread: they cannot join
// themselves, so the main thread joins them later (at the latest at process exit).
struct Reaper {
  std::mutex mutex;
  std::vector<std::thread> finished;
  void add(std::thread t) {
    std::lock_guard lock(mutex);
    finished.push_back(std::move(t));
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(finished);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  ~Reaper() { joinAll(); }
};
Reaper reaper;

}  // namespace

// ---------------------------------------------------------------- thread objects

TThread::TThread() {
  reaper.joinAll();
  index_ = registerThread(this);
  handle_ = vx::createEvent(true, false);
}

TThread::~TThread() {
  if (!Suspended) {
    terminate();
    if (currentThread == this) {
      // Deleting itself at the end of its own work: it cannot wait for itself.
      reaper.add(std::move(thread_));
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
  // the registry in the same step keeps the cleanup from picking it up half gone.
  bool deleteSelf = false;
  {
    std::lock_guard lock(registryMutex);
    if (self->FreeOnTerminate && !self->claimed_) {
      deleteSelf = true;
      if (self->index_ >= 0 && static_cast<size_t>(self->index_) < threadList.size()) {
        threadList[static_cast<size_t>(self->index_)] = nullptr;
        freeIndices.push_back(self->index_);
      }
      self->index_ = -1;
    }
  }
  if (deleteSelf) {
    delete self;
  } else {
    vx::setEvent(self->handle_);  // the last touch of the object
  }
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
  reaper.joinAll();
}

}  // namespace kw
