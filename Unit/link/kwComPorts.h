#pragma once
// The list of serial ports the instrument search tries.
#include <string>
#include <vector>

namespace verdanix {

// Where the ports are looked for; tests point these at a tree of their own.
struct TPortRoots {
  std::string listed;  // colon-separated ports that are always tried first (VERDANIX_PORTS)
  std::string dev = "/dev";
  std::string sys = "/sys";
  std::string proc = "/proc";  // its "consoles" names the kernel's consoles
};

// The names (as under /dev, e.g. "ttyS0") of the kernel's consoles: those of
// <proc>/consoles and of <sys>/class/tty/console/active.
std::vector<std::string> consoleNames(const TPortRoots& roots);
// True when the port (a path or "COMn") is one of the kernel's consoles.
bool isConsolePort(const std::string& path, const TPortRoots& roots);
TPortRoots systemPortRoots();

// The ports in the order they are tried: the listed ones, then /dev/serial/by-id/*, then
// ttyUSB*, ttyACM* and the ttyS* that have a real UART behind them. A device reached by two
// names is listed once, under the first. Pseudo-terminals, consoles (the kernel's serial
// console too) and terminals appear only when they are listed.
std::vector<std::string> listPorts(const TPortRoots& roots);

// True when the search may open the port: it is listed, or it is no pseudo-terminal, console
// or terminal (a remembered port may be a stale pty that now belongs to someone's shell, and
// "COM1" is the serial console of many machines).
bool isPortAllowed(const std::string& path, const TPortRoots& roots);

}  // namespace verdanix
