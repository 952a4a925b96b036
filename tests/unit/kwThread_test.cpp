/*
 * Tests kw::TThread and the process-wide thread registry. The fixture calls initSynchronize before
 * initThreads and undoes them in reverse order; the tests outside it do the same by hand. Threads
 * are started with start and waited for with waitFor, and deleteThread stops them: it sets
 * Terminated, waits for the work and clears the caller's pointer. Exceptions and the end of the
 * work are reported through OnException and OnTerminate on the main thread, and only when
 * synchronisation is set up. The tests cover registry slots, FreeOnTerminate self-deletion and the
 * cleanup done by doneThreads.
 */
#include "core/kwThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Work that runs until it is asked to stop.
void untilTerminated(kw::TBase* self) {
  // Loops until something outside the work sets Terminated, such as deleteThread or doneThreads,
  // so the work ends only when it is stopped.
  auto* thread = self->as<kw::TThread>();
  while (!thread->Terminated) std::this_thread::yield();
}

class Threads : public testing::Test {
protected:
  // Synchronisation is set up before the thread registry, and TearDown undoes them in the opposite
  // order.
  void SetUp() override {
    kw::initSynchronize();
    kw::initThreads();
  }
  void TearDown() override {
    kw::doneThreads();
    kw::doneSynchronize();
  }
};

// A new thread starts suspended. waitFor on it fails at once rather than blocking forever.
// deleteThread frees its registry slot and nulls the pointer, and calling it again on that null
// pointer does nothing.
TEST_F(Threads, NeverStartedThreadGoesAtOnceWithoutRunning) {
  bool ran = false;
  auto* thread = new kw::TThread;
  thread->Execute = [&](kw::TBase*) { ran = true; };
  EXPECT_TRUE(thread->Suspended);
  EXPECT_FALSE(thread->Terminated);
  EXPECT_FALSE(thread->FreeOnTerminate);
  EXPECT_EQ(thread->waitFor(), kw::waitFailed);  // it would never end
  int index = thread->index();
  EXPECT_EQ(kw::registeredThread(index), thread);
  kw::deleteThread(thread);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(kw::registeredThread(index), nullptr);
  EXPECT_FALSE(ran);
  kw::deleteThread(thread);  // null: nothing happens
}

// start resumes the thread and returns 1 the first time. A second call returns 0 and changes
// nothing.
TEST_F(Threads, StartResumesOnceAndDeleteStopsTheWork) {
  std::atomic<bool> returned{false};
  auto* thread = new kw::TThread;
  thread->Execute = [&](kw::TBase* self) {
    untilTerminated(self);
    returned = true;
  };
  EXPECT_EQ(thread->start(), 1);
  EXPECT_FALSE(thread->Suspended);
  EXPECT_EQ(thread->start(), 0);
  EXPECT_FALSE(thread->Suspended);
  // By the time deleteThread returns, the work has seen Terminated and returned.
  kw::deleteThread(thread);
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(returned);
}

// waitFor reports waitSignalled once Execute has returned, whether called from the main thread or
// from another one. Execute receives the thread object itself.
TEST_F(Threads, WaitForReturnsOnceTheWorkEnded) {
  kw::TThread thread;
  kw::TBase* seen = nullptr;
  thread.Execute = [&](kw::TBase* self) { seen = self; };
  thread.start();
  EXPECT_EQ(thread.waitFor(), kw::waitSignalled);
  EXPECT_EQ(seen, &thread);
  // The same from another thread than the main one.
  int code = -1;
  std::thread other([&] { code = thread.waitFor(); });
  other.join();
  EXPECT_EQ(code, kw::waitSignalled);
}

// a is freed, then c. The next two threads take c's slot first, then a's.
TEST_F(Threads, FreedSlotIsReusedLastInFirstOut) {
  auto* a = new kw::TThread;
  auto* b = new kw::TThread;
  auto* c = new kw::TThread;
  int ia = a->index(), ib = b->index(), ic = c->index();
  EXPECT_NE(ia, ib);
  kw::deleteThread(a);
  kw::deleteThread(c);
  auto* d = new kw::TThread;
  auto* e = new kw::TThread;
  EXPECT_EQ(d->index(), ic);
  EXPECT_EQ(e->index(), ia);
  kw::deleteThread(b);
  kw::deleteThread(d);
  kw::deleteThread(e);
}

// A kw::Exception arrives with its message, while any other thrown type arrives as "Unknown
// exception". OnException comes before OnTerminate, both run on the main thread, and both have
// arrived by the time deleteThread returns.
TEST_F(Threads, ExceptionsReachOnExceptionOnTheMainThread) {
  struct Case {
    const char* what;
    void (*work)();
    std::string expected;
  };
  const Case cases[] = {
      {"library error", [] { throw kw::Exception("M"); }, "M"},
      {"int", [] { throw 42; }, "Unknown exception"},
      {"std error", [] { throw std::runtime_error("std"); }, "Unknown exception"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> reports;
    bool onMain = true;
    auto* thread = new kw::TThread;
    thread->Execute = [&](kw::TBase*) { c.work(); };
    thread->OnException = [&](const kw::Exception& e) {
      reports.push_back("exception " + e.Message());
      onMain = onMain && vx::isMainThread();
    };
    thread->OnTerminate = [&](kw::TBase* self) {
      reports.push_back(self == thread ? "terminate" : "terminate: wrong object");
      onMain = onMain && vx::isMainThread();
    };
    thread->start();
    kw::deleteThread(thread);
    EXPECT_EQ(reports, std::vector<std::string>({"exception " + c.expected, "terminate"})) << c.what;
    EXPECT_TRUE(onMain) << c.what;
  }
}

// With no OnException the exception is swallowed, and OnTerminate still runs.
TEST_F(Threads, ExceptionWithoutHandlerIsDropped) {
  bool terminated = false;
  auto* thread = new kw::TThread;
  thread->Execute = [](kw::TBase*) { throw kw::Exception("nobody listens"); };
  thread->OnTerminate = [&](kw::TBase*) { terminated = true; };
  thread->start();
  kw::deleteThread(thread);
  EXPECT_TRUE(terminated);
}

// The worker keeps asking the main thread to run code, so deleteThread on the main thread must
// serve those requests while it waits. Otherwise both threads would wait on each other.
TEST_F(Threads, MainDeletingAWorkerThatWaitsForTheMainThreadDoesNotDeadlock) {
  std::atomic<bool> served{false}, inRequest{false};
  auto* thread = new kw::TThread;
  thread->Execute = [&](kw::TBase* self) {
    // Reports until stopped, each time waiting for the main thread.
    auto* t = self->as<kw::TThread>();
    do {
      kw::synchronize(self, [&](kw::TBase*) {
        inRequest = vx::isMainThread();
        served = true;
      }, 1);
    } while (!t->Terminated);
  };
  thread->start();
  kw::deleteThread(thread);
  EXPECT_TRUE(served);
  EXPECT_TRUE(inRequest);
}

// No fixture here, so syncExecute stays null. deleteThread still terminates and joins the work,
// but OnTerminate is not run.
TEST(ThreadsWithoutSynchroniser, DeleteStillWaitsForAndJoinsTheWork) {
  ASSERT_EQ(kw::syncExecute, nullptr);
  std::atomic<bool> returned{false};
  bool reported = false;
  auto* thread = new kw::TThread;
  thread->Execute = [&](kw::TBase* self) {
    untilTerminated(self);
    returned = true;
  };
  thread->OnTerminate = [&](kw::TBase*) { reported = true; };  // nobody to run it
  thread->start();
  kw::deleteThread(thread);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(reported);
}

// A thread object that reports its destruction: how often and on which thread.
struct Probe : kw::TThread {
  // These point at the test's locals: the event, the counter and the flag the destructor reports
  // through.
  kw::TEvent* gone = nullptr;
  std::atomic<int>* destroyed = nullptr;
  std::atomic<bool>* onOwnThread = nullptr;
  std::thread::id worker;
  // Records whether destruction happened on the thread that ran work, counts it and signals gone.
  ~Probe() override {
    *onOwnThread = std::this_thread::get_id() == worker;
    ++*destroyed;
    gone->set();
  }
  // Stores the running thread's id so the destructor can compare against it.
  static void work(kw::TBase* self) {
    static_cast<Probe*>(self->as<kw::TThread>())->worker = std::this_thread::get_id();
  }
};

// With FreeOnTerminate the object deletes itself on its own thread after Execute returns, exactly
// once. gone is the only way to learn when that has happened.
TEST_F(Threads, FreeOnTerminateObjectDeletesItselfOnItsThread) {
  kw::TEvent gone;
  std::atomic<int> destroyed{0};
  std::atomic<bool> onOwnThread{false};
  auto* probe = new Probe;
  probe->gone = &gone;
  probe->destroyed = &destroyed;
  probe->onOwnThread = &onOwnThread;
  probe->FreeOnTerminate = true;
  probe->Execute = &Probe::work;
  probe->start();
  EXPECT_EQ(gone.wait(kw::INFINITE, -1), kw::waitSignalled);
  EXPECT_TRUE(onOwnThread);
  EXPECT_EQ(destroyed, 1);
}

// doneThreads meets a self-deleting thread that is still running. It stops and deletes it from the
// calling thread, and the thread does not delete it a second time.
TEST(ThreadRegistry, CleanupOfARunningSelfDeletingThreadDeletesItOnce) {
  kw::initSynchronize();
  kw::initThreads();
  kw::TEvent gone;
  std::atomic<int> destroyed{0};
  std::atomic<bool> onOwnThread{true};
  auto* probe = new Probe;
  probe->gone = &gone;
  probe->destroyed = &destroyed;
  probe->onOwnThread = &onOwnThread;
  probe->FreeOnTerminate = true;
  probe->Execute = [](kw::TBase* self) {
    Probe::work(self);
    untilTerminated(self);
  };
  probe->start();
  kw::doneThreads();  // still running: the cleanup stops and deletes it, the thread does not
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(onOwnThread);
  kw::doneSynchronize();
}

// initThreads is counted. The first doneThreads leaves the registry and the pool alone. The second
// stops the running thread, deletes both threads, empties every slot and clears threadPool.
TEST(ThreadRegistry, DoneThreadsDeletesLeftoversWhenTheLastUserGoes) {
  kw::initSynchronize();
  kw::initThreads();
  kw::initThreads();
  ASSERT_NE(kw::threadPool, nullptr);
  std::atomic<bool> returned{false};
  auto* running = new kw::TThread;
  running->Execute = [&](kw::TBase* self) {
    untilTerminated(self);
    returned = true;
  };
  running->start();
  auto* idle = new kw::TThread;
  int ir = running->index(), ii = idle->index();
  kw::doneThreads();  // another user is left
  EXPECT_EQ(kw::registeredThread(ir), running);
  EXPECT_EQ(kw::registeredThread(ii), idle);
  EXPECT_NE(kw::threadPool, nullptr);
  kw::doneThreads();
  EXPECT_TRUE(returned);
  EXPECT_EQ(kw::registeredSlots(), 0);
  EXPECT_EQ(kw::threadPool, nullptr);
  kw::doneSynchronize();
}

// Marks the end of a thread: destroyed only once the thread itself has gone.
struct ThreadEnd {
  std::atomic<bool>* ended = nullptr;
  // Sets the flag when its thread's thread-local storage is destroyed, which happens only as that
  // thread exits.
  ~ThreadEnd() {
    if (ended) *ended = true;
  }
};
// Each thread gets its own copy. Setting ended inside Execute ties the flag to the worker's own
// exit.
thread_local ThreadEnd threadEnd;

// A thread object whose destruction still needs the main thread after it has reported.
struct SlowProbe : kw::TThread {
  kw::TEvent* gone = nullptr;
  std::atomic<int>* served = nullptr;
  // Signals gone first, then blocks until the main thread runs the request, so the thread is still
  // alive after gone is set.
  ~SlowProbe() override {
    gone->set();
    kw::synchronize(nullptr, [this](kw::TBase*) { ++*served; }, 1);
  }
};

TEST(ThreadRegistry, CleanupWaitsForSelfDeletingThreadsToEnd) {
  kw::initSynchronize();
  kw::initThreads();
  kw::TEvent gone;
  std::atomic<int> served{0};
  std::atomic<bool> ended{false};
  auto* probe = new SlowProbe;
  probe->gone = &gone;
  probe->served = &served;
  probe->FreeOnTerminate = true;
  probe->Execute = [&ended](kw::TBase*) { threadEnd.ended = &ended; };
  probe->start();
  // The object is half destroyed and its thread waits for the main thread: the cleanup must
  // serve it and then wait for the thread to end, not leave it running past the exit.
  ASSERT_EQ(gone.wait(kw::INFINITE, -1), kw::waitSignalled);
  // doneThreads must run the pending request (served becomes 1) and join the thread (its
  // thread_local is destroyed) before it returns.
  kw::doneThreads();
  EXPECT_EQ(served, 1);
  EXPECT_TRUE(ended);
  // Without that wait the thread would still hang on its request: let it finish.
  kw::TEvent never;
  while (served == 0) never.wait(0, -1);
  kw::doneSynchronize();
}

}  // namespace
