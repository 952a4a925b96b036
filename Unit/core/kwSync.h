#pragma once
// Events, locks and the main-thread synchroniser. Worker threads hand closures to the
// synchroniser, which runs them on the main thread; every wait of the main thread through
// this unit keeps running those requests, so a worker waiting for the main thread and the
// main thread waiting for the worker cannot lock each other.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/kwBase.h"
#include "vxMessages.h"
#include "vxWait.h"

namespace kw {

using THandle = vx::Handle;
constexpr unsigned INFINITE = vx::kInfinite;

// Result codes of the waits.
enum TWaitResult : int {
  waitTimeout = 0,    // the time ran out
  waitSignalled = 1,  // the handle was signalled
  waitFailed = 2,     // any other outcome of the platform wait
  waitNoExecutor = 3, // no synchroniser exists
  waitStopped = 4,    // the synchroniser's stop event or the extra handle was signalled
};

// A closure taking one object; it counts as set when it is not empty.
using TProc = std::function<void(TBase*)>;

// Binds a member function of an object into a TProc.
template <class C>
TProc closure(C* object, void (C::*method)(TBase*)) {
  return [object, method](TBase* argument) { (object->*method)(argument); };
}

// Something a thread can wait for.
class TSynchro : public virtual TBase {
public:
  // Waits up to ms (INFINITE allowed), giving up early when extra (or -1) is signalled.
  virtual int wait(unsigned ms, THandle extra) = 0;
  ~TSynchro() override = default;
};

// A manual-reset event, created not signalled.
class TEvent : public TSynchro {
public:
  TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  int wait(unsigned ms, THandle extra) override;
  ~TEvent() override;
  void set();
  void reset();
  THandle handle() const { return handle_; }

protected:
  THandle handle_ = vx::kNoHandle;
};

// A lock the owning thread may take again.
class TCritical : public virtual TBase {
public:
  TCritical() = default;
  TCritical(const TCritical&) = delete;
  TCritical& operator=(const TCritical&) = delete;
  ~TCritical() override = default;
  virtual void enter();
  virtual void leave();
  void lock() { enter(); }
  void unlock() { leave(); }

private:
  std::recursive_mutex mutex_;
};

// An overlapped I/O channel with its own lock: read and write start an operation, wait waits
// for its completion, size gives the byte count of the last one, cancelIo cancels it.
class TASyncIo : public TSynchro, public TCritical {
public:
  int wait(unsigned ms, THandle extra) override = 0;
  ~TASyncIo() override = default;
  virtual void read(void* buffer, int count) = 0;
  virtual void write(const void* data, int count) = 0;
  virtual void cancelIo() = 0;
  virtual int size() = 0;
};

// A deque with a lock and an event of its own; callers lock around every access.
template <class T>
class sync_deque : public std::deque<T>, public TCritical, public TEvent {
public:
  ~sync_deque() override = default;
};

// Runs closures on the main thread for other threads.
class TSyncExecute : public virtual TBase {
public:
  static constexpr unsigned syncMessage = 1025;

  struct TSyncRequest {
    // Set once Proc has run; shared with the waiting requester, so neither side can be left
    // holding a freed event when a wait ends early.
    std::shared_ptr<TEvent> done;
    TBase* argument = nullptr;  // not owned, not counted
    TProc Proc;
  };

  TSyncExecute();
  TSyncExecute(const TSyncExecute&) = delete;
  TSyncExecute& operator=(const TSyncExecute&) = delete;
  ~TSyncExecute() override;

  void wndProc(unsigned message);
  void addRequest(TBase* argument, const TProc& proc, int wait);
  int executeRequest();
  int wait(THandle handle, unsigned ms, THandle extra);
  void stop();

  // Requests still queued (for tests).
  std::size_t queued();

private:
  vx::WindowHandle window_;
  sync_deque<TSyncRequest> queue_;
  TEvent pending_;
  TEvent stop_;
};

// The process-wide synchroniser (null outside initSynchronize / doneSynchronize).
extern TSyncExecute* syncExecute;
TSyncExecute* acquireSyncExecute();
void releaseSyncExecute();

void initSynchronize();
void doneSynchronize();
// Runs proc(argument) on the main thread; with wait (or on the main thread) only returns once
// it ran. Does nothing without a synchroniser.
void synchronize(TBase* argument, const TProc& proc, int wait);
// Waits for the handle; see TWaitResult. 3 at once without a synchroniser.
int waitForHandle(THandle handle, unsigned ms, THandle extra);

}  // namespace kw
