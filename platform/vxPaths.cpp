/*
 * Finds the program's location through /proc/self/exe and derives the resource, state and config
 * folders from environment variables, falling back to the home folder. An empty environment value
 * counts as unset. resourceFolder probes the candidates in order for a config or Image subfolder,
 * and tempFolder creates its folder with mode 0700.
 */
#include "vxPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>

namespace vx {

namespace {
std::string exePath() {
  char buf[PATH_MAX];
  // One byte is kept for the terminator that readlink does not write; on failure the result is
  // empty.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string home() {
  std::string h = envOr("HOME");
  // Without HOME, the folders fall back to /tmp.
  return h.empty() ? std::string("/tmp") : h;
}
}  // namespace

std::string programFolder() {
  std::string p = exePath();
  auto pos = p.rfind('/');
  // An empty program path gives "."; "/Verdanix" gives "/".
  if (pos == std::string::npos) return ".";
  return pos == 0 ? std::string("/") : p.substr(0, pos);
}

std::string programFileName() {
  std::string p = exePath();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::vector<std::string> resourceFolders() {
  std::string override = envOr("VERDANIX_RESOURCES");
  // The override is returned without checking that it holds resources.
  if (!override.empty()) return {override};
  const std::string folder = programFolder();
  std::vector<std::string> folders{folder};
  auto add = [&folders](const std::string& f) {
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  };
  // An installed copy: <prefix>/bin/Verdanix with its files in <prefix>/share/verdanix,
  // wherever the prefix was put.
  auto up = folder.rfind('/');
  // "/opt/v/bin" gives "/opt/v/share/verdanix", and a folder directly under the root gives
  // "/share/verdanix"; add skips duplicates.
  if (up != std::string::npos) add((up == 0 ? std::string() : folder.substr(0, up)) + "/share/verdanix");
#ifdef VERDANIX_DATADIR
  add(VERDANIX_DATADIR);
#endif
  return folders;
}

bool holdsResources(const std::string& folder) {
  return isDir(folder + "/config") || isDir(folder + "/Image");
}

std::string resourceFolder() {
  const std::vector<std::string> folders = resourceFolders();
  for (const std::string& folder : folders)
    if (holdsResources(folder)) return folder;
  // Nothing matched, so the program's folder (or the override) is the answer; the list always has
  // at least one entry.
  return folders.front();
}

bool makeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (isDir(path)) return true;
  auto pos = path.rfind('/');
  // Parents are made with 0755 whatever mode is asked; their result is ignored because the final
  // mkdir and isDir decide.
  if (pos != std::string::npos && pos > 0) makeFolders(path.substr(0, pos), 0755);
  // EEXIST is accepted here, and isDir then checks that the existing entry is a folder and not a
  // file.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return isDir(path);
}

std::string tempFolder() {
  std::string folder = envOr("VERDANIX_TEMP");
  if (folder.empty()) {
    std::string state = envOr("XDG_STATE_HOME");
    if (state.empty()) state = home() + "/.local/state";
    folder = state + "/Verdanix";
  }
  bool existed = isDir(folder);
  makeFolders(folder, 0700);
  // Only a folder created here is set to exactly 0700, which the umask could have narrowed; an
  // existing folder keeps its mode.
  if (!existed) chmod(folder.c_str(), 0700);
  return folder;
}

std::string configHome() {
  std::string c = envOr("VERDANIX_CONFIG_HOME");
  if (!c.empty()) return c;
  c = envOr("XDG_CONFIG_HOME");
  if (!c.empty()) return c;
  return home() + "/.config";
}

std::string toNativePath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace vx
