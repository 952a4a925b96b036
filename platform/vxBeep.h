#pragma once
// The warning sound. The Qt side installs the real sound; tests install a counter.
#include <functional>

namespace vx {

constexpr unsigned kBeepExclamation = 0x30;

using BeepHook = std::function<void(unsigned kind)>;
// Installs a hook and returns the previous one.
BeepHook setBeepHook(BeepHook hook);
void beep(unsigned kind);

}  // namespace vx
