/*
 * Builds the ordered list of serial ports to try and decides whether a given port may be opened.
 * TPortRoots holds the folders searched, and only the listed ports come from the environment.
 * listPorts gathers listed ports, then /dev/serial/by-id, ttyUSB, ttyACM and ttyS nodes with a
 * UART. It keeps each device once by resolved path and drops terminals and kernel consoles unless
 * listed. isPortAllowed applies the same rule to one path through portDevicePath.
 */
#include "link/kwComPorts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "link/kwSerial.h"

namespace verdanix {

TPortRoots systemPortRoots() {
  TPortRoots roots;
  if (const char* env = std::getenv("VERDANIX_PORTS")) roots.listed = env;
  return roots;
}

namespace {
std::vector<std::string> splitListed(const std::string& listed) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty segments from a leading, trailing or doubled colon are skipped: "a::b" gives "a" and
  // "b".
  while (start <= listed.size()) {
    size_t end = listed.find(':', start);
    if (end == std::string::npos) end = listed.size();
    if (end > start) out.push_back(listed.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  // When the path cannot be resolved, such as a missing file, the text itself is used, so
  // comparisons fall back to plain strings.
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// Names in a folder that begin with `prefix`, in natural order (ttyUSB2 before ttyUSB10).
std::vector<std::string> entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // An empty prefix matches every entry.
      if (n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  auto key = [&](const std::string& n) {
    std::string rest = n.substr(prefix.size());
    bool digits = !rest.empty() && std::all_of(rest.begin(), rest.end(), ::isdigit);
    // An all-digit suffix sorts by number, so ttyUSB2 (2) precedes ttyUSB10 (10); other names use
    // LONG_MAX and follow, ordered by name.
    return std::make_pair(digits ? std::atol(rest.c_str()) : LONG_MAX, n);
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return names;
}

// A ttyS node has a UART behind it when the serial core reports a type other than 0.
bool hasUart(const std::string& sys, const std::string& name) {
  std::ifstream in(sys + "/class/tty/" + name + "/type");
  int type = 0;
  // A missing or unreadable type file counts as no UART.
  return (in >> type) && type != 0;
}

bool isTerminalDevice(const std::string& path) {
  // Resolving first catches symlinks that lead to a pseudo-terminal.
  std::string real = canonical(path);
  if (real.rfind("/dev/pts/", 0) == 0 || real == "/dev/ptmx" || real == "/dev/tty" || real == "/dev/console")
    return true;
  struct stat st {};
  // Anything that is not a character device is not treated as a terminal.
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned ma = major(st.st_rdev), mi = minor(st.st_rdev);
  if (ma >= 136 && ma <= 143) return true;  // pseudo-terminal slaves
  if (ma == 2 || ma == 3) return true;      // old-style pseudo-terminals
  if (ma == 5) return true;                 // /dev/tty, console, ptmx
  if (ma == 4 && mi < 64) return true;      // virtual consoles
  return false;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isListed(const std::string& path, const TPortRoots& roots) {
  std::string real = canonical(path);
  for (const std::string& p : splitListed(roots.listed))
    if (p == path || canonical(p) == real) return true;
  return false;
}
}  // namespace

std::vector<std::string> consoleNames(const TPortRoots& roots) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    // Empty and repeated names are dropped, keeping first-seen order.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  // One console a line: its name, then its flags and numbers.
  std::ifstream consoles(roots.proc + "/consoles");
  for (std::string line; std::getline(consoles, line);) {
    std::istringstream words(line);
    std::string name;
    // Only the first word of each line, the console's name, is taken.
    if (words >> name) add(name);
  }
  // The active consoles, separated by blanks.
  std::ifstream active(roots.sys + "/class/tty/console/active");
  for (std::string name; active >> name;) add(name);
  return names;
}

bool isConsolePort(const std::string& path, const TPortRoots& roots) {
  std::string node = portDevicePath(path);
  // Both the resolved name and the given name are checked, so a symlink to a console is caught
  // too.
  std::string name = baseName(canonical(node)), given = baseName(node);
  for (const std::string& c : consoleNames(roots))
    if (c == name || c == given) return true;
  return false;
}

bool isPortAllowed(const std::string& path, const TPortRoots& roots) {
  // Listing a port overrides the terminal and console checks.
  if (isListed(path, roots)) return true;
  return !isTerminalDevice(portDevicePath(path)) && !isConsolePort(path, roots);
}

std::vector<std::string> listPorts(const TPortRoots& roots) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  auto add = [&](const std::string& path, bool listed) {
    std::string real = canonical(path);
    // The resolved path is marked seen before filtering, so the first name of a device decides for
    // all its aliases, and listed ports come first.
    if (!seen.insert(real).second) return;
    if (!listed && (isTerminalDevice(path) || isConsolePort(path, roots))) return;
    list.push_back(path);
  };
  for (const std::string& p : splitListed(roots.listed)) add(p, true);
  std::string byId = roots.dev + "/serial/by-id";
  for (const std::string& n : entries(byId, "")) add(byId + "/" + n, false);
  for (const char* prefix : {"ttyUSB", "ttyACM"})
    for (const std::string& n : entries(roots.dev, prefix)) add(roots.dev + "/" + n, false);
  // ttyS nodes are many and mostly empty, so only those the serial core reports a UART for are
  // kept.
  for (const std::string& n : entries(roots.dev, "ttyS"))
    if (hasUart(roots.sys, n)) add(roots.dev + "/" + n, false);
  return list;
}


}  // namespace verdanix
