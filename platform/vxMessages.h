#pragma once
// The main thread's message queue: message windows (a procedure that takes a message number),
// posting from any thread, dispatch on the main thread. Whoever runs the main loop installs a
// wake hook; it is called once per posted message, and each call asks for one pumpOne() on
// the main thread (the Qt side posts one event per call). Without a hook, tests pump by hand.
#include <cstddef>
#include <functional>

namespace vx {

// The main thread: the one that ran static initialisation, unless setMainThread moved it.
bool isMainThread();
void setMainThread();  // makes the calling thread the main thread

using WindowHandle = int;
using WindowProc = std::function<void(unsigned message)>;

// A message window whose procedure runs on the main thread. Handles are not reused.
WindowHandle allocateWindow(WindowProc proc);
// Drops the window and its pending messages. Call it on the main thread.
void deallocateWindow(WindowHandle window);

// Queues a message for the window (any thread); false when the window does not exist.
bool postMessage(WindowHandle window, unsigned message);

// Main thread: takes the oldest message and runs its window's procedure. Returns false when
// the queue was empty. A message for a window that has gone is dropped.
bool pumpOne();
// Main thread: pumps until the queue is empty; returns the number of messages taken.
int pumpMessages();
std::size_t pendingMessages();

// Installs (or, with an empty function, removes) the wake hook. The hook is called with the
// queue's lock held, so after setWakeHook returns the old hook is no longer running; it must
// only hand the wake-up on (post an event), never call back into the queue. Installing a
// hook calls it once for every message already waiting.
void setWakeHook(std::function<void()> hook);

// Lets pending main-loop work run (the GUI's event processing; by default pumpMessages).
void processMessages();
void setProcessMessagesHook(std::function<void()> hook);

}  // namespace vx
