/*
 * Checks the event and wait layer. createEvent makes manual-reset or auto-reset events. waitAny
 * reports the lowest signalled index, clears only that event when it is auto-reset, and otherwise
 * returns kWaitTimeout or kWaitFailed. Readable file descriptors can be waited on beside events,
 * and openHandles counts the events not yet closed.
 */
#include "vxWait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

namespace {

struct Events {
  std::vector<vx::Handle> h;
  // true makes an event manual-reset; all of them start unsignalled and are closed when the helper
  // is destroyed.
  explicit Events(std::vector<bool> manual) {
    for (bool m : manual) h.push_back(vx::createEvent(m, false));
  }
  ~Events() {
    for (auto x : h) vx::closeHandle(x);
  }
};

TEST(WaitAny, LowestSignalledIndexWins) {
  struct Case {
    std::vector<int> signalled;
    int expected;
  };
  const Case cases[] = {
      {{}, vx::kWaitTimeout}, {{2}, 2}, {{1, 2}, 1}, {{0, 2}, 0}, {{0, 1, 2}, 0}, {{3}, 3}};
  for (const auto& c : cases) {
    Events e({true, true, true, true});
    for (int i : c.signalled) ASSERT_TRUE(vx::setEvent(e.h[static_cast<size_t>(i)]));
    // A timeout of zero polls, so with nothing signalled it returns kWaitTimeout at once.
    EXPECT_EQ(vx::waitAny(e.h.data(), 4, 0), c.expected) << "first signalled " << c.expected;
    // Manual-reset events stay as they were.
    for (int i : c.signalled) EXPECT_TRUE(vx::isSignalled(e.h[static_cast<size_t>(i)]));
  }
}

TEST(WaitAny, AutoResetClearsOnlyTheWinner) {
  Events e({false, false, true});
  for (auto h : e.h) vx::setEvent(h);
  // The first two events are auto-reset, so each wait clears just the event it reported, and the
  // next wait reports the next index.
  EXPECT_EQ(vx::waitAny(e.h.data(), 3, 0), 0);
  EXPECT_FALSE(vx::isSignalled(e.h[0]));
  EXPECT_TRUE(vx::isSignalled(e.h[1]));
  EXPECT_EQ(vx::waitAny(e.h.data(), 3, 0), 1);
  EXPECT_EQ(vx::waitAny(e.h.data(), 3, 0), 2);
  EXPECT_EQ(vx::waitAny(e.h.data(), 3, 0), 2);  // manual reset: still signalled
  vx::resetEvent(e.h[2]);
  // With every event clear, a wait of 10 times out.
  EXPECT_EQ(vx::waitAny(e.h.data(), 3, 10), vx::kWaitTimeout);
}

TEST(WaitAny, InfiniteWaitEndsOnSignalFromAnotherThread) {
  Events e({true, false});
  std::thread setter([&] { vx::setEvent(e.h[1]); });
  // kInfinite blocks until the other thread sets the event.
  EXPECT_EQ(vx::waitAny(e.h.data(), 2, vx::kInfinite), 1);
  setter.join();
  EXPECT_FALSE(vx::isSignalled(e.h[1]));  // auto reset
}

TEST(WaitAny, BadHandlesFail) {
  Events e({true});
  vx::Handle closed = vx::createEvent(true, true);
  vx::closeHandle(closed);
  const vx::Handle withNone[] = {e.h[0], vx::kNoHandle};
  const vx::Handle withClosed[] = {closed};
  EXPECT_EQ(vx::waitAny(withNone, 2, 0), vx::kWaitFailed);
  EXPECT_EQ(vx::waitAny(withClosed, 1, 0), vx::kWaitFailed);
  // A count of zero fails, and so does a count above kMaxWaitObjects.
  EXPECT_EQ(vx::waitAny(e.h.data(), 0, 0), vx::kWaitFailed);
  std::vector<vx::Handle> tooMany(vx::kMaxWaitObjects + 1, e.h[0]);
  EXPECT_EQ(vx::waitAny(tooMany.data(), static_cast<int>(tooMany.size()), 0), vx::kWaitFailed);
  EXPECT_FALSE(vx::setEvent(closed));
  EXPECT_FALSE(vx::resetEvent(vx::kNoHandle));
  EXPECT_FALSE(vx::closeHandle(closed));
}

TEST(WaitAny, AnyReadableDescriptorIsWaitableBesideEvents) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Events e({true});
  const vx::Handle handles[] = {e.h[0], pipeFds[0]};
  // The empty pipe is not readable, so the poll times out.
  EXPECT_EQ(vx::waitAny(handles, 2, 0), vx::kWaitTimeout);
  std::thread writer([&] { EXPECT_EQ(::write(pipeFds[1], "x", 1), 1); });
  EXPECT_EQ(vx::waitAny(handles, 2, vx::kInfinite), 1);
  writer.join();
  EXPECT_FALSE(vx::setEvent(pipeFds[0]));  // not an event: left alone
  // closeHandle also refuses a plain descriptor, so both pipe ends are closed with ::close.
  EXPECT_FALSE(vx::closeHandle(pipeFds[0]));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(WaitAny, EventsAreCountedUntilClosed) {
  std::size_t before = vx::openHandles();
  // createEvent takes the manual-reset flag first and the initial state second; this event is
  // auto-reset.
  vx::Handle h = vx::createEvent(false, true);
  EXPECT_EQ(vx::openHandles(), before + 1);
  EXPECT_TRUE(vx::isSignalled(h));  // created signalled
  EXPECT_TRUE(vx::closeHandle(h));
  EXPECT_EQ(vx::openHandles(), before);
}

}  // namespace
