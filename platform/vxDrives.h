#pragma once
// The machine's drives as the GPS-log search sees them: the mounted file systems of block
// devices, in the order the system lists them. Tests install a list of their own.
#include <string>
#include <vector>

namespace vx {

enum class TDriveType { Unknown, Removable, Fixed, Remote, CdRom, Virtual };

struct TDrive {
  std::string root;        // mount point ending in '/'
  TDriveType type = TDriveType::Unknown;
  bool hasMedium = true;   // volume information readable
};

class TDriveSource {
public:
  virtual ~TDriveSource() = default;
  virtual std::vector<TDrive> drives() = 0;
};

// The mounted block-device file systems from /proc/self/mounts.
class TMountedDrives : public TDriveSource {
public:
  explicit TMountedDrives(std::string mountsFile = "/proc/self/mounts");
  std::vector<TDrive> drives() override;
  // Parses the text of a mounts file (device, mount point, type, ...; octal escapes in paths).
  static std::vector<TDrive> parse(const std::string& text);

private:
  std::string mountsFile_;
};

// The source in use (the mounted drives unless a test installed another).
TDriveSource& driveSource();
TDriveSource* setDriveSource(TDriveSource* source);

// Looks for an entry of a folder by name, ignoring ASCII case (FAT media); the real name,
// or empty when there is none.
std::string findEntryNoCase(const std::string& folder, const std::string& name);
// The first entry of a folder, in sorted name order, whose name ends in the suffix (ASCII
// case ignored) and that is a regular file; empty when there is none.
std::string findFirstWithSuffix(const std::string& folder, const std::string& suffix);
// Follows a relative path ("a/b/c.gpx") one component at a time, ignoring ASCII case; the
// full path found, or empty.
std::string resolveNoCase(const std::string& root, const std::string& relative);

}  // namespace vx
