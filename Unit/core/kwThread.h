#pragma once
// Threads whose work is a closure, and the process-wide thread registry. Thread objects are
// created and deleted on the main thread; deleting a started one asks its work to stop and
// waits for it (running queued main-thread requests meanwhile), then joins it.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "core/kwBase.h"
#include "core/kwSync.h"

namespace kw {

using TExceptionProc = std::function<void(const Exception&)>;

class TThread : public virtual TBase {
public:
  TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  ~TThread() override;

  // Lets the thread run Execute. Returns the previous suspend count: 1 the first time, 0
  // afterwards (nothing changes then), -1 when no thread could be made.
  int start();
  // Asks the work to stop; the work polls Terminated.
  void terminate() { Terminated = true; }
  // Waits without time limit for the work to end: 1 when it ended, 2 when the wait failed,
  // 4 when the synchroniser stopped the wait.
  int waitFor();

  int index() const { return index_; }
  THandle handle() const { return handle_; }

  TProc Execute;               // the work, called on the new thread with this object
  TProc OnTerminate;           // called on the main thread with this object after the work
  TExceptionProc OnException;  // called on the main thread with what ended the work
  bool FreeOnTerminate = false;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Suspended{true};

private:
  friend void deleteThread(TThread*& thread);
  friend void doneThreads();
  static void threadProc(TThread* self);
  void callOnException(TBase*);

  THandle handle_ = vx::kNoHandle;  // signalled once the work and its reports are done
  int index_ = -1;
  std::thread thread_;
  std::mutex startMutex_;
  Exception caught_{""};
  bool claimed_ = false;  // deletion by the owner is under way (guarded by the registry lock)
};

void deleteThread(TThread*& thread);

int registerThread(TThread* thread);
void unregisterThread(int index);
// The object in a registry slot (null for a free or unknown slot) and the number of slots.
TThread* registeredThread(int index);
int registeredSlots();

void initThreads();
void doneThreads();

// The job-thread pool: a counted singleton that stays empty.
class TThreadPool : public virtual TBase {
public:
  ~TThreadPool() override = default;
};
extern TThreadPool* threadPool;
TThreadPool* acquireThreadPool();
void releaseThreadPool();

}  // namespace kw
