#pragma once
// Where the program lives and where it keeps its private files.
#include <string>

namespace vx {

// Folder of the running program file (no trailing '/').
std::string programFolder();
// File name of the running program, without its folder.
std::string programFileName();
// Folder with the program's resources: the program folder when it holds "config" or "Image",
// else the installed data folder.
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
