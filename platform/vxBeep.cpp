/*
 * Keeps one replaceable sound hook; beep calls it with the kind, and does nothing when no hook is
 * set.
 */
#include "vxBeep.h"

#include <utility>

namespace vx {

namespace {
BeepHook& hook() {
  static BeepHook h;
  return h;
}
}  // namespace

BeepHook setBeepHook(BeepHook next) { return std::exchange(hook(), std::move(next)); }

void beep(unsigned kind) {
  if (hook()) hook()(kind);
}

}  // namespace vx
