/*
 * Unit tests for the kw synchronisation layer: manual-reset events and the codes that waits
 * return, a reentrant critical section, and the counted synchroniser that runs procedures on the
 * main thread. The Synchroniser fixture opens a log file, starts the synchroniser and checks that
 * syncExecute is set. TearDown undoes this in reverse order and clears the wake hook. Worker
 * threads hand procedures to kw::synchronize, and the main thread runs them either inside its own
 * waits or when pumpOne delivers a posted message. Tests read the log back through flushLog so
 * that buffered lines are counted.
 */
#include "core/kwSync.h"

#include <gtest/gtest.h>

#include "CapturedLog.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using vxtest::readFile;

// Counts overlapping matches too, because each search resumes one character after the previous
// hit: "aaa" holds "aa" twice.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A synchroniser for the test, with the log going to a file of its own.
class Synchroniser : public testing::Test {
protected:
  void SetUp() override {
    logPath_ = dir_.file("sync.log");
    // The log must be open before initSynchronize, because LogsItsLifetime looks for the "init
    // synchronize" line written by this call.
    ASSERT_EQ(kw::openLogFile(logPath_.c_str()), 1);
    kw::initSynchronize();
    ASSERT_NE(kw::syncExecute, nullptr);
  }
  void TearDown() override {
    // A synchroniser that has stopped must still clear syncExecute, since the next test's SetUp
    // and the executor-free tests depend on it being null.
    kw::doneSynchronize();
    EXPECT_EQ(kw::syncExecute, nullptr);
    kw::closeLogFile();
    // Clears any hook a test left behind, for example one that failed before it could reset its
    // own, so that a later post cannot signal a closed handle.
    vx::setWakeHook({});
  }
  vxtest::TempFolder dir_;
  std::string log() const {
    kw::flushLog();
    return readFile(logPath_);
  }

  std::string logPath_;
};

// Uses the -1 handle to mean no extra handle. When only the extra handle is signalled, an infinite
// wait still returns waitStopped; when both are signalled, the waited handle wins.
TEST(Event, ManualResetAndWaitCodes) {
  kw::initSynchronize();
  kw::TEvent event, extra;
  EXPECT_EQ(event.wait(0, -1), kw::waitTimeout);  // created not signalled
  event.set();
  EXPECT_EQ(event.wait(0, -1), kw::waitSignalled);
  EXPECT_EQ(event.wait(kw::INFINITE, -1), kw::waitSignalled);  // stays signalled
  event.reset();
  EXPECT_EQ(kw::waitForHandle(event.handle(), 0, -1), kw::waitTimeout);
  extra.set();
  EXPECT_EQ(kw::waitForHandle(event.handle(), kw::INFINITE, extra.handle()), kw::waitStopped);
  event.set();  // both signalled: the handle comes first
  EXPECT_EQ(kw::waitForHandle(event.handle(), 0, extra.handle()), kw::waitSignalled);
  EXPECT_EQ(kw::waitForHandle(-1, 0, -1), kw::waitFailed);
  kw::doneSynchronize();
}

// With syncExecute null, waits return waitNoExecutor at once, even INFINITE ones, and synchronize
// drops the request without running it, even with wait set.
TEST(Event, WaitsWithoutSynchroniserReturnAtOnce) {
  ASSERT_EQ(kw::syncExecute, nullptr);
  kw::TEvent event;
  EXPECT_EQ(event.wait(kw::INFINITE, -1), kw::waitNoExecutor);
  EXPECT_EQ(kw::waitForHandle(event.handle(), 0, -1), kw::waitNoExecutor);
  bool ran = false;
  kw::synchronize(nullptr, [&](kw::TBase*) { ran = true; }, 1);
  EXPECT_FALSE(ran);
}

// Four threads each add 10000 under enter/leave. A single lost update would leave the total below
// 40000.
TEST(Critical, ReentrantForItsOwnerAndExclusiveForOthers) {
  kw::TCritical lock;
  lock.lock();
  lock.lock();  // the owner may take it again
  lock.unlock();
  lock.unlock();
  int shared = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        lock.enter();
        ++shared;
        lock.leave();
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(shared, 40000);
}

// SetUp already logged one start, so the log must hold that line followed later by a stop and a
// second start, each ending in CRLF.
TEST_F(Synchroniser, LogsItsLifetime) {
  kw::doneSynchronize();
  kw::initSynchronize();
  std::string text = log();
  size_t init = text.find("init synchronize\r\n");
  ASSERT_NE(init, std::string::npos);
  EXPECT_NE(text.find("done synchronize\r\ninit synchronize\r\n", init), std::string::npos);
}

// Acquiring returns the existing instance. Releasing that extra reference leaves syncExecute in
// place, because the reference taken by SetUp still holds it.
TEST_F(Synchroniser, SingletonIsCounted) {
  kw::TSyncExecute* first = kw::syncExecute;
  EXPECT_EQ(kw::acquireSyncExecute(), first);
  kw::releaseSyncExecute();
  EXPECT_EQ(kw::syncExecute, first);
}

// With wait 1 the worker stays inside synchronize until the procedure has run. seenByWorker is
// copied after the call returns, so it proves the run finished first.
TEST_F(Synchroniser, WorkerRequestWithWaitRunsOnMainBeforeItReturns) {
  bool ranOnMain = false, seenByWorker = false;
  kw::TEvent finished;
  std::thread worker([&] {
    kw::synchronize(nullptr, [&](kw::TBase*) { ranOnMain = vx::isMainThread(); }, 1);
    seenByWorker = ranOnMain;
    finished.set();
  });
  // The main thread's wait runs the request the worker is blocked on.
  EXPECT_EQ(finished.wait(kw::INFINITE, -1), kw::waitSignalled);
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(seenByWorker);
}

// On the main thread the procedure runs inside the call for both wait values and receives the
// argument as passed, so nothing is ever queued.
TEST_F(Synchroniser, MainThreadRequestRunsBeforeReturnEvenWithoutWait) {
  kw::TEvent argument;
  kw::TBase* received = nullptr;
  for (int wait : {0, 1}) {
    received = nullptr;
    kw::synchronize(&argument, [&](kw::TBase* a) { received = a; }, wait);
    EXPECT_EQ(received, &argument) << "wait " << wait;
  }
  EXPECT_EQ(kw::syncExecute->queued(), 0u);
}

TEST_F(Synchroniser, QueuedRequestsRunInOrderOnePerMessage) {
  // Drains any messages already pending, so the counts below refer only to the two requests.
  vx::pumpMessages();
  std::vector<int> order;
  std::thread worker([&] {
    kw::synchronize(nullptr, [&](kw::TBase*) { order.push_back(1); }, 0);
    kw::synchronize(nullptr, [&](kw::TBase*) { order.push_back(2); }, 0);
  });
  worker.join();  // requests without wait do not hold the worker
  EXPECT_TRUE(order.empty());
  // Each wait-0 request posts one message.
  EXPECT_EQ(vx::pendingMessages(), 2u);
  ASSERT_TRUE(vx::pumpOne());
  EXPECT_EQ(order, std::vector<int>({1}));
  EXPECT_EQ(vx::pendingMessages(), 2u);  // the one that ran posted the next
  ASSERT_TRUE(vx::pumpOne());
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  // The surplus messages find the queue empty and post nothing.
  ASSERT_TRUE(vx::pumpOne());
  EXPECT_EQ(vx::pendingMessages(), 1u);
  ASSERT_TRUE(vx::pumpOne());
  EXPECT_EQ(vx::pendingMessages(), 0u);
  EXPECT_EQ(kw::syncExecute->executeRequest(), 0);
}

// A main-thread wait checks its own handle before serving the queue. Even a zero timeout serves a
// pending request once before reporting waitTimeout.
TEST_F(Synchroniser, MainWaitPutsItsHandleBeforeQueuedRequests) {
  std::vector<int> ran;
  std::thread worker([&] { kw::synchronize(nullptr, [&](kw::TBase*) { ran.push_back(1); }, 0); });
  worker.join();
  kw::TEvent ready, never;
  ready.set();
  EXPECT_EQ(ready.wait(kw::INFINITE, -1), kw::waitSignalled);
  EXPECT_TRUE(ran.empty());  // a signalled handle wins over the queue
  EXPECT_EQ(never.wait(0, -1), kw::waitTimeout);
  EXPECT_EQ(ran, std::vector<int>({1}));  // ran while waiting, then the time ran out
  EXPECT_EQ(kw::syncExecute->queued(), 0u);
}

// The exception is caught inside executeRequest, written to the log exactly once, and the blocked
// worker is still released, so its next request works normally.
TEST_F(Synchroniser, ThrowingRequestIsLoggedOnceAndReleasesItsWorker) {
  kw::TEvent finished;
  bool after = false;
  std::thread worker([&] {
    kw::synchronize(nullptr, [](kw::TBase*) { throw kw::Exception("boom"); }, 1);
    kw::synchronize(nullptr, [&](kw::TBase*) { after = true; }, 1);
    finished.set();
  });
  EXPECT_EQ(finished.wait(kw::INFINITE, -1), kw::waitSignalled);
  worker.join();
  EXPECT_TRUE(after);
  EXPECT_EQ(count(log(), "TSyncExecute::executeRequest -> Error in request.Proc\r\n"), 1u);
}

TEST_F(Synchroniser, WorkerWaitsSeeStopAndExtraHandle) {
  kw::TEvent never, extra;
  std::vector<int> codes(2, -1);
  std::thread worker([&] {
    // Ends on the extra handle, which set() signals below. Hitting the extra handle also yields
    // waitStopped.
    codes[0] = never.wait(kw::INFINITE, extra.handle());
    codes[1] = never.wait(kw::INFINITE, -1);
  });
  extra.set();
  // The first wait ends on the extra handle; the second only on the stop event.
  kw::syncExecute->stop();
  worker.join();
  EXPECT_EQ(codes, std::vector<int>({kw::waitStopped, kw::waitStopped}));
  EXPECT_EQ(never.wait(0, -1), kw::waitStopped);  // the main thread sees it too
}

TEST_F(Synchroniser, StoppedRequesterTakesItsRequestBack) {
  // The worker's post wakes the test, which then stops the synchroniser instead of serving.
  vx::Handle posted = vx::createEvent(true, false);
  // The hook runs when the worker posts its request, signalling posted so the main thread knows
  // the request is queued.
  vx::setWakeHook([posted] { vx::setEvent(posted); });
  bool ran = false;
  std::thread worker([&] { kw::synchronize(nullptr, [&](kw::TBase*) { ran = true; }, 1); });
  // waitOne returns 0 when posted is signalled.
  ASSERT_EQ(vx::waitOne(posted, vx::kInfinite), 0);
  kw::syncExecute->stop();
  // The stopped synchroniser releases the worker, and the worker takes its request back out of the
  // queue, so later pumping has nothing to run.
  worker.join();
  EXPECT_EQ(kw::syncExecute->queued(), 0u);
  vx::pumpMessages();
  EXPECT_FALSE(ran);
  vx::setWakeHook({});
  vx::closeHandle(posted);
}

TEST_F(Synchroniser, MemberClosure) {
  struct Target : kw::TBase {
    kw::TBase* got = nullptr;
    void take(kw::TBase* a) { got = a; }
  } target;
  // Binds the member to target. synchronize then passes target as the argument, and take stores
  // it.
  kw::TProc proc = kw::closure(&target, &Target::take);
  kw::synchronize(&target, proc, 1);
  EXPECT_EQ(target.got, &target);
  EXPECT_FALSE(kw::TProc{});  // an empty closure is not set
}

}  // namespace
