/*
 * Implements the INI settings store. Document keeps every line's raw text together with its parsed
 * kind, so comments and unrecognised lines survive a rewrite. Reads parse the file anew on every
 * call and take no lock. Writes go through update, which creates the folders, holds FileLock,
 * re-reads and parses the file, applies an edit, and writes back with replaceFile only when the
 * edit reports a change. Sections and values are matched ignoring case via sameTextNoCase, and the
 * first match in file order is the one used.
 */
#include "vxIni.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vxFiles.h"
#include "vxLog.h"
#include "vxNumber.h"
#include "vxPaths.h"
#include "vxText.h"

namespace vx {

namespace {

// A settings file larger than this is not ours: it reads as empty.
constexpr long kMaxFileSize = 4L << 20;


bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// '\r' counts as blank so CRLF files parse; since raw is kept, the CR survives unedited lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Kind Other covers blank lines, comments and lines without '='; all of them keep raw unchanged.
struct Line {
  enum Kind { Other, Section, Value } kind = Other;
  std::string raw;
  std::string name;   // the section's name, or the value's name
  std::string value;  // Value lines
};

struct Document {
  std::vector<Line> lines;

  // Splits on '\n'. A final line without a newline still counts, a trailing newline adds no empty
  // line, and empty text gives no lines.
  static Document parse(const std::string& text) {
    Document d;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      Line line;
      line.raw = text.substr(pos, end - pos);
      pos = end + 1;
      std::string t = trim(line.raw);
      // Tested on the trimmed text, so "  [ S ]  " is a section named "S"; "[]" gives an empty
      // name.
      if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
        line.kind = Line::Section;
        line.name = trim(t.substr(1, t.size() - 2));
      } else if (!t.empty() && t[0] != ';' && t[0] != '#' && t[0] != '[') {
        // The first '=' splits the line, so "a=b=c" gives value "b=c". The value is not trimmed:
        // "a = 5" gives " 5".
        auto eq = line.raw.find('=');
        if (eq != std::string::npos) {
          line.kind = Line::Value;
          line.name = trim(line.raw.substr(0, eq));
          line.value = line.raw.substr(eq + 1);
        }
      }
      d.lines.push_back(std::move(line));
    }
    return d;
  }

  std::string text() const {
    std::string out;
    // Every line gets a newline, so the rewritten file always ends with one.
    for (const Line& l : lines) out += l.raw + "\n";
    return out;
  }

  // Index of the first header of the section, or -1.
  int findSection(const std::string& section) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].kind == Line::Section && kw::sameTextNoCase(lines[i].name, section)) return static_cast<int>(i);
    return -1;
  }

  // One past the last line of the section that starts at header.
  size_t sectionEnd(int header) const {
    size_t i = static_cast<size_t>(header) + 1;
    while (i < lines.size() && lines[i].kind != Line::Section) ++i;
    return i;
  }

  // The value line; -1 when the section or the name is missing.
  int findValue(const std::string& section, const std::string& name) const {
    // Only the first section with this name is searched; values under later headers of the same
    // name are never found.
    int h = findSection(section);
    if (h < 0) return -1;
    for (size_t i = h + 1, e = sectionEnd(h); i < e; ++i)
      if (lines[i].kind == Line::Value && kw::sameTextNoCase(lines[i].name, name)) return static_cast<int>(i);
    return -1;
  }

  void set(const std::string& section, const std::string& name, const std::string& value) {
    Line line;
    line.kind = Line::Value;
    line.name = name;
    line.value = value;
    // The new line replaces the old one whole, so the old spacing and the old spelling of the name
    // give way to the caller's.
    line.raw = name + "=" + value;
    int at = findValue(section, name);
    if (at >= 0) {
      lines[at] = std::move(line);
      return;
    }
    int h = findSection(section);
    if (h < 0) {
      // A blank separator goes before a new section unless the file is empty or already ends in a
      // blank line.
      if (!lines.empty() && !trim(lines.back().raw).empty()) lines.push_back(Line{});
      Line header;
      header.kind = Line::Section;
      header.name = section;
      header.raw = "[" + section + "]";
      lines.push_back(std::move(header));
      lines.push_back(std::move(line));
      return;
    }
    // After the section's last non-blank line, so a blank separator stays before the next.
    size_t end = sectionEnd(h);
    while (end > static_cast<size_t>(h) + 1 && trim(lines[end - 1].raw).empty()) --end;
    // With "[S]","a=1","","[T]", end goes from 3 back to 2, so b=2 lands between "a=1" and the
    // blank line.
    lines.insert(lines.begin() + static_cast<long>(end), std::move(line));
  }
};

void checkName(const char* operation, const std::string& name, bool section) {
  // Rejects names that would be written into a line that parses back differently. For example, a
  // value name holding '=' would split elsewhere, and one starting with ';' would read as a
  // comment.
  bool bad = name.empty() || name.find_first_of(section ? "\n\r[]" : "\n\r=") != std::string::npos ||
             trim(name) != name;
  if (!section && !bad) bad = name[0] == '[' || name[0] == ';' || name[0] == '#';
  if (bad) kw::throwError("TRegIniFile::%s -> bad %s name '%s'", operation, section ? "section" : "value", name.c_str());
}

// Holds an exclusive lock on the lock file beside a settings file.
class FileLock {
public:
  // The lock lives on a separate file because replaceFile renames a new file over the settings
  // file; a lock held on the old file would not exclude the next writer. "/d/f.ini" locks
  // "/d/.f.ini.lock".
  explicit FileLock(const std::string& file) {
    std::string lockPath = folderOf(file) + "/." + file.substr(file.rfind('/') + 1) + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(file, lockPath, errno);
    // EINTR retries; any other error closes the descriptor and throws.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        ::close(fd_);
        fail(file, lockPath, error);
      }
    }
  }
  // Runs when update returns or throws, so the lock is released on every path.
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  // The settings file is what the user is told of: without its lock it is not written.
  [[noreturn]] static void fail(const std::string& file, const std::string& lockPath, int error) {
    // The error names the settings file, with the lock file in the message.
    kw::throwFileError(file, error, true, exists(file), true, "TRegIniFile -> Cannot lock '%s'", lockPath.c_str());
  }
  int fd_ = -1;
};

}  // namespace

// Splits on '\' and '/'. "\Software\X" drops the leading empty part and "Software", giving
// configHome + "/X.ini". "Software" alone leaves nothing and throws, as does "A\\B" with its empty
// middle part.
std::string TRegIniFile::fileForKey(const std::string& key) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '\\' || key[i] == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(key[i]);
    }
  }
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());  // leading '\'
  // Only the first component is compared, ignoring case.
  if (!parts.empty() && kw::sameTextNoCase(parts.front(), "Software")) parts.erase(parts.begin());
  if (parts.empty()) kw::throwError("TRegIniFile -> bad key '%s'", key.c_str());
  std::string path = configHome();
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") kw::throwError("TRegIniFile -> bad key '%s'", key.c_str());
    path += "/" + p;
  }
  return path + ".ini";
}

// Failures here are only logged, so the object still constructs: reads then give defaults and
// writes throw from update. O_CREAT without O_TRUNC leaves existing content alone.
TRegIniFile::TRegIniFile(const std::string& key) : key_(key), file_(fileForKey(key)) {
  std::string folder = folderOf(file_);
  if (!makeFolders(folder)) {
    kw::logPrint("TRegIniFile -> Cannot create folder '%s'\n", folder.c_str());
    return;
  }
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) kw::logPrint("TRegIniFile -> Cannot create '%s'\n", file_.c_str());
  else ::close(fd);
}

// A missing file reads as empty text, so every read gives its default.
std::string TRegIniFile::load() const {
  std::FILE* f = std::fopen(file_.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Content past the limit is discarded entirely and the file reads as empty.
    if (static_cast<long>(text.size()) > kMaxFileSize) {
      kw::logPrint("TRegIniFile -> '%s' is too large, ignored\n", file_.c_str());
      text.clear();
      break;
    }
  }
  std::fclose(f);
  return text;
}

template <class Edit>
void TRegIniFile::update(const char* operation, Edit edit) {
  std::string folder = folderOf(file_);
  if (!makeFolders(folder))
    kw::throwFileError(file_, errno != 0 ? errno : EIO, true, false, true, "TRegIniFile::%s -> Cannot write '%s'",
                       operation, file_.c_str());
  // Held from the re-read until replaceFile returns, so a concurrent writer's change is either
  // read here or waits for this one.
  FileLock lock(file_);
  Document doc = Document::parse(load());
  // An edit that changes nothing returns false, and the file is not rewritten.
  if (!edit(doc)) return;
  const bool hadFile = exists(file_);
  if (!replaceFile(file_, doc.text()))
    kw::throwFileError(file_, errno != 0 ? errno : EIO, true, hadFile, true,
                       "TRegIniFile::%s -> Cannot write file '%s'", operation, file_.c_str());
}

std::string TRegIniFile::readString(const std::string& section, const std::string& name,
                                    const std::string& defaultValue) const {
  // No lock is taken; the rename in replaceFile means a reader sees either the old file or the new
  // one whole.
  Document doc = Document::parse(load());
  int at = doc.findValue(section, name);
  return at < 0 ? defaultValue : doc.lines[at].value;
}

int TRegIniFile::readInteger(const std::string& section, const std::string& name, int defaultValue) const {
  int value = 0;
  // A missing value reads as empty text, which goes to parseInt like any other; the default
  // applies whenever parseInt reports failure.
  return parseInt(readString(section, name, std::string()), value) ? value : defaultValue;
}

bool TRegIniFile::readBool(const std::string& section, const std::string& name, bool defaultValue) const {
  // Any nonzero integer reads as true, so "2" is true. The default passes through as 1 or 0.
  return readInteger(section, name, defaultValue ? 1 : 0) != 0;
}

void TRegIniFile::writeString(const std::string& section, const std::string& name, const std::string& value) {
  // All checks run before locking, so refused text never touches the file.
  checkName("writeString", section, true);
  checkName("writeString", name, false);
  if (value.find('\n') != std::string::npos)
    kw::throwError("TRegIniFile::writeString -> value '%s' holds a line break", name.c_str());
  // The lambda captures by reference and runs inside update, under the lock.
  update("writeString", [&](Document& doc) {
    doc.set(section, name, value);
    return true;
  });
}

void TRegIniFile::writeBool(const std::string& section, const std::string& name, bool value) {
  writeString(section, name, value ? "1" : "0");
}

void TRegIniFile::writeInteger(const std::string& section, const std::string& name, int value) {
  writeString(section, name, formatInt(value));
}

bool TRegIniFile::sectionExists(const std::string& section) const {
  return Document::parse(load()).findSection(section) >= 0;
}

bool TRegIniFile::valueExists(const std::string& section, const std::string& name) const {
  return Document::parse(load()).findValue(section, name) >= 0;
}

std::vector<std::string> TRegIniFile::readSections() const {
  std::vector<std::string> names;
  // Keeps the first spelling of each name; a later header that differs only in case is skipped.
  for (const Line& l : Document::parse(load()).lines) {
    if (l.kind != Line::Section) continue;
    bool seen = false;
    for (const auto& n : names) seen = seen || kw::sameTextNoCase(n, l.name);
    if (!seen) names.push_back(l.name);
  }
  return names;
}

std::vector<std::string> TRegIniFile::readSection(const std::string& section) const {
  Document doc = Document::parse(load());
  std::vector<std::string> names;
  int h = doc.findSection(section);
  if (h < 0) return names;
  // Names come as spelled in the file, duplicates included, from the first matching section only.
  for (size_t i = h + 1, e = doc.sectionEnd(h); i < e; ++i)
    if (doc.lines[i].kind == Line::Value) names.push_back(doc.lines[i].name);
  return names;
}

void TRegIniFile::deleteKey(const std::string& section, const std::string& name) {
  update("deleteKey", [&](Document& doc) {
    int at = doc.findValue(section, name);
    // No match means no rewrite; only the first matching line is removed.
    if (at < 0) return false;
    doc.lines.erase(doc.lines.begin() + at);
    return true;
  });
}

void TRegIniFile::eraseSection(const std::string& section) {
  update("eraseSection", [&](Document& doc) {
    bool changed = false;
    // Repeats until no header of that name is left. sectionEnd includes the section's trailing
    // blank lines, so they go with it.
    for (int h; (h = doc.findSection(section)) >= 0; changed = true)
      doc.lines.erase(doc.lines.begin() + h, doc.lines.begin() + static_cast<long>(doc.sectionEnd(h)));
    return changed;
  });
}

}  // namespace vx
