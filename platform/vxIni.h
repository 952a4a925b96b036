#pragma once
// The settings store: one INI file per settings key under the user's config folder.
//
//   "Software\Ardeno\Verdanix"          -> $configHome/Ardeno/Verdanix.ini
//   "Software\Ardeno\Verdanix\General"  -> $configHome/Ardeno/Verdanix/General.ini
//
// Each section of a key is a "[Section]" block, each value a "Name=Value" line of text:
// "1"/"0" for switches, decimal for numbers. Section and value names compare without regard
// to ASCII case. A missing or unreadable value gives the default. Every write re-reads the
// file under an exclusive lock (flock on a lock file beside it), changes the one line and
// replaces the file atomically, so writers in several processes do not lose each other's
// values. Lines the store does not understand are kept as they are.
#include <string>
#include <vector>

namespace vx {

class TRegIniFile {
public:
  // Opens the key, creating its file (and folders) when missing.
  explicit TRegIniFile(const std::string& key);

  // The file that stands for a key ("Software\" is dropped, '\' separates folders).
  // Throws "TRegIniFile -> bad key '%s'" for empty, "." or ".." components.
  static std::string fileForKey(const std::string& key);

  const std::string& key() const { return key_; }
  const std::string& fileName() const { return file_; }

  std::string readString(const std::string& section, const std::string& name,
                         const std::string& defaultValue) const;
  // A decimal integer value ("1"/"0" for switches); anything else gives the default.
  bool readBool(const std::string& section, const std::string& name, bool defaultValue) const;
  int readInteger(const std::string& section, const std::string& name, int defaultValue) const;

  // Values may hold any byte but a line feed; names no '=' or line break and no leading
  // '[', ';' or '#' or blanks at either end. A refused text or a failed write throws.
  void writeString(const std::string& section, const std::string& name, const std::string& value);
  void writeBool(const std::string& section, const std::string& name, bool value);
  void writeInteger(const std::string& section, const std::string& name, int value);

  bool sectionExists(const std::string& section) const;
  bool valueExists(const std::string& section, const std::string& name) const;
  std::vector<std::string> readSections() const;
  // The value names of one section, in file order.
  std::vector<std::string> readSection(const std::string& section) const;
  void deleteKey(const std::string& section, const std::string& name);
  void eraseSection(const std::string& section);

private:
  std::string load() const;
  template <class Edit>
  void update(const char* operation, Edit edit);

  std::string key_;
  std::string file_;
};

}  // namespace vx
