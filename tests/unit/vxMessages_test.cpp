/*
 * Checks the message queue. Messages posted to a window from any thread wait until pumpOne or
 * pumpMessages runs their callbacks on the main thread, in posting order. deallocateWindow drops a
 * window's pending messages, and an installed wake hook is called for each waiting message.
 */
#include "vxMessages.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(MessageQueue, PostedMessagesRunInOrderOnTheMainThread) {
  // Drains messages left by earlier tests, so the counts below start from zero.
  vx::pumpMessages();
  std::vector<std::pair<int, unsigned>> seen;
  bool allOnMain = true;
  auto a = vx::allocateWindow([&](unsigned m) {
    seen.push_back({1, m});
    allOnMain = allOnMain && vx::isMainThread();
  });
  auto b = vx::allocateWindow([&](unsigned m) { seen.push_back({2, m}); });
  std::thread worker([&] {
    EXPECT_FALSE(vx::isMainThread());
    vx::postMessage(a, 10);
    vx::postMessage(b, 20);
    vx::postMessage(a, 11);
  });
  worker.join();
  EXPECT_EQ(vx::pendingMessages(), 3u);
  EXPECT_TRUE(vx::pumpOne());
  EXPECT_EQ(seen.size(), 1u);  // one message per call
  // pumpMessages returns how many messages it ran, here the two left after pumpOne.
  EXPECT_EQ(vx::pumpMessages(), 2);
  EXPECT_FALSE(vx::pumpOne());
  const std::vector<std::pair<int, unsigned>> expected = {{1, 10}, {2, 20}, {1, 11}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(allOnMain);
  vx::deallocateWindow(a);
  vx::deallocateWindow(b);
}

TEST(MessageQueue, GoneWindowLosesItsMessagesAndRefusesPosts) {
  vx::pumpMessages();
  int runs = 0;
  auto w = vx::allocateWindow([&](unsigned) { ++runs; });
  auto other = vx::allocateWindow([&](unsigned) {});
  vx::postMessage(w, 1);
  vx::postMessage(other, 1);
  vx::postMessage(w, 2);
  vx::deallocateWindow(w);
  // Of the three posts, only the one to other is still queued.
  EXPECT_EQ(vx::pendingMessages(), 1u);
  EXPECT_FALSE(vx::postMessage(w, 3));
  vx::pumpMessages();
  EXPECT_EQ(runs, 0);
  vx::deallocateWindow(other);
}

TEST(MessageQueue, WakeHookOncePerMessageAndForThoseWaitingAtInstall) {
  vx::pumpMessages();
  auto w = vx::allocateWindow([](unsigned) {});
  vx::postMessage(w, 1);
  vx::postMessage(w, 2);
  int wakes = 0;
  vx::setWakeHook([&] { ++wakes; });
  // Installing the hook calls it once for each of the two messages already waiting.
  EXPECT_EQ(wakes, 2);
  std::thread worker([&] { vx::postMessage(w, 3); });
  worker.join();
  EXPECT_EQ(wakes, 3);
  // An empty function removes the hook, so the post after it wakes nothing.
  vx::setWakeHook({});
  vx::postMessage(w, 4);
  EXPECT_EQ(wakes, 3);
  // Without a process hook processMessages pumps the queue.
  vx::processMessages();
  EXPECT_EQ(vx::pendingMessages(), 0u);
  vx::deallocateWindow(w);
}

}  // namespace
