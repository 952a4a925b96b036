/*
 * Lists the mounted file systems of block devices and finds files on them without regard to case.
 * drives() reads the mounts file, and parse keeps lines whose device starts with /dev/ but not
 * /dev/loop, classifying each by mount path and file-system type. drives() then marks hasMedium by
 * whether the mount point still stats as a folder. driveSource hands out an installed source or a
 * function-static TMountedDrives. The lookup helpers list a folder's entries in sorted order, so
 * results do not depend on the order readdir returns them in.
 */
#include "vxDrives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "vxText.h"

namespace vx {

namespace {

// The mounts file writes blanks and similar characters as a backslash and three octal digits. A
// first digit of 0..3 keeps the value within a byte, so "/media/a\040b" becomes "/media/a b".
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}


// An unopenable folder gives the same empty list as an empty folder.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Drive roots already end in '/', so no second slash is added.
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Not owned and not synchronised; null selects the function-static mounted source.
TDriveSource* installed = nullptr;

}  // namespace

TMountedDrives::TMountedDrives(std::string mountsFile) : mountsFile_(std::move(mountsFile)) {}

std::vector<TDrive> TMountedDrives::parse(const std::string& text) {
  std::vector<TDrive> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount, type;
    // Lines with fewer than three fields are skipped.
    if (!(fields >> device >> mount >> type)) continue;
    // rfind with position 0 is a prefix test.
    if (device.rfind("/dev/", 0) != 0) continue;  // block devices only
    if (device.rfind("/dev/loop", 0) == 0) continue;
    TDrive d;
    d.root = unescape(mount);
    // Keeps the promised trailing '/'; "/" stays "/".
    if (d.root.empty() || d.root.back() != '/') d.root += '/';
    bool removable = mount.rfind("/media/", 0) == 0 || mount.rfind("/run/media/", 0) == 0 ||
                     mount.rfind("/mnt/", 0) == 0 || type == "vfat" || type == "exfat" || type == "msdos";
    // The CD types are checked first, so they win over the path and FAT-type tests.
    if (type == "iso9660" || type == "udf") d.type = TDriveType::CdRom;
    else d.type = removable ? TDriveType::Removable : TDriveType::Fixed;
    out.push_back(d);
  }
  return out;
}

// An unreadable mounts file gives empty text and so no drives.
std::vector<TDrive> TMountedDrives::drives() {
  std::ifstream f(mountsFile_);
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<TDrive> list = parse(ss.str());
  for (auto& d : list) {
    struct stat st{};
    // A mount point that vanished, or stopped being a folder, after the file was read gets
    // hasMedium false.
    d.hasMedium = stat(d.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return list;
}

TDriveSource& driveSource() {
  // Constructed on first call.
  static TMountedDrives mounted;
  return installed ? *installed : mounted;
}

// The previous source comes back so a caller can reinstall it.
TDriveSource* setDriveSource(TDriveSource* source) {
  TDriveSource* previous = installed;
  installed = source;
  return previous;
}

std::string findEntryNoCase(const std::string& folder, const std::string& name) {
  for (const auto& n : entries(folder))
    if (kw::sameTextNoCase(n, name)) return n;
  return {};
}

std::string findFirstWithSuffix(const std::string& folder, const std::string& suffix) {
  for (const auto& n : entries(folder)) {
    // Compares only the name's tail and skips names shorter than the suffix.
    if (n.size() < suffix.size() || !kw::sameTextNoCase(n.substr(n.size() - suffix.size()), suffix)) continue;
    struct stat st{};
    // stat follows links, so a link to a regular file counts, while folders with the suffix do
    // not.
    if (stat(join(folder, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return n;
  }
  return {};
}

std::string resolveNoCase(const std::string& root, const std::string& relative) {
  std::string path = root;
  std::istringstream parts(relative);
  std::string part;
  // Empty components from a leading '/' or "//" are skipped, so an empty relative path returns
  // root. "." and ".." never match because entries() leaves them out.
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    std::string found = findEntryNoCase(path, part);
    if (found.empty()) return {};
    path = join(path, found);
  }
  return path;
}

}  // namespace vx
