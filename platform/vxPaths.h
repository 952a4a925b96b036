#pragma once
// Where the program lives and where it keeps its private files.
#include <string>
#include <vector>

namespace vx {

// Folder of the running program file (no trailing '/').
std::string programFolder();
// File name of the running program, without its folder.
std::string programFileName();
// The folders the program's resources (config/, protocols/, Image/) are looked for in, in
// order: VERDANIX_RESOURCES alone when it is set; else the program's folder, then
// <program's folder>/../share/verdanix (an installed copy), then the data folder of the
// configured install prefix.
std::vector<std::string> resourceFolders();
// The folder holds "config" or "Image".
bool holdsResources(const std::string& folder);
// The first of resourceFolders that holds resources, else the first of them.
std::string resourceFolder();
// The private per-user folder for logfile.log, output.bin and the like (created, mode 0700).
// VERDANIX_TEMP overrides; else $XDG_STATE_HOME/Verdanix, else ~/.local/state/Verdanix.
std::string tempFolder();
// Root of the settings store: VERDANIX_CONFIG_HOME, else $XDG_CONFIG_HOME, else ~/.config.
std::string configHome();
// Creates a folder and its parents; true when it exists afterwards.
bool makeFolders(const std::string& path, unsigned mode = 0755);
// '\' becomes '/'.
std::string toNativePath(std::string path);

}  // namespace vx
