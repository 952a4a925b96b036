#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <vector>

#include "core/kwThread.h"
#include "vxQtPump.h"

namespace {

// A worker's requests reach the main thread through the Qt event loop: the worker waits for
// the first, the second it only queues; the last one ends the loop.
TEST(SyncPump, WorkerRequestsRunInTheQtEventLoop) {
  vx::QtPump pump;
  kw::initSynchronize();
  kw::initThreads();
  std::vector<int> order;
  bool allOnMain = true;
  std::atomic<bool> firstSeenByWorker{false};
  auto record = [&](int n) {
    order.push_back(n);
    allOnMain = allOnMain && vx::isMainThread();
  };
  auto* thread = new kw::TThread;
  thread->Execute = [&](kw::TBase*) {
    kw::synchronize(nullptr, [&](kw::TBase*) { record(1); }, 1);
    firstSeenByWorker = !order.empty();
    kw::synchronize(nullptr, [&](kw::TBase*) { record(2); }, 0);
  };
  thread->OnTerminate = [&](kw::TBase*) {
    record(3);
    qApp->quit();
  };
  thread->start();
  qApp->exec();
  kw::deleteThread(thread);
  EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(firstSeenByWorker);
  kw::doneThreads();
  kw::doneSynchronize();
}

// The library's processMessages runs Qt's event processing once the pump is in place.
TEST(SyncPump, ProcessMessagesServesQueuedRequests) {
  vx::QtPump pump;
  kw::initSynchronize();
  bool ran = false;
  std::thread worker([&] { kw::synchronize(nullptr, [&](kw::TBase*) { ran = true; }, 0); });
  worker.join();
  while (!ran) vx::processMessages();
  EXPECT_TRUE(ran);
  kw::doneSynchronize();
}

}  // namespace
