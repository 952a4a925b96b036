#pragma once
// What the main window and the device module see of the online-control windows: the
// controls that follow the device state and the docking beside the main window, and the
// hooks through which the windows reach the main window and the device state.
#include <functional>

class QWidget;

// An online window whose controls the main window enables by device state and which it
// keeps docked beside itself.
class TOnlineControls {
public:
  virtual ~TOnlineControls() = default;
  virtual void EnableControls(bool enabled) = 0;
  virtual void Dock() = 0;
};

// How the online windows reach the rest of the program. Every hook may be empty: without
// `mainWindow` the window does not dock; without `deviceState` and `setDeviceState` the
// windows use the device module `Device` (and count the device as idle while there is none).
struct TOnlineHooks {
  std::function<QWidget*()> mainWindow;      // the window to dock against
  std::function<int()> deviceState;          // the device module's state (2 = idle)
  std::function<void(int)> setDeviceState;   // the device module's setState
};

// Installs the maker of the online windows with the instrument link (generation 11: the
// fixed three-button window; 12 and above: the window built from the instrument's own
// description) and keeps the hooks for the windows. Start-up calls it once.
void installOnlineWindows(TOnlineHooks hooks = {});
// The hooks in use.
TOnlineHooks& onlineHooks();
