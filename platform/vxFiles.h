#pragma once
// Files replaced in one step: the new content goes to a file beside the old one, which a
// rename then puts in its place, so that a crash or a full disk leaves the old file whole.
#include <string>

namespace vx {

// The folder of a path ("." when it names none) and its last part.
std::string folderOf(const std::string& path);
std::string baseName(const std::string& path);
// The file a write to path replaces. A symbolic link is followed, link by link, to the file
// it names, also when that file does not exist yet (it is then created); a relative link
// target counts from the link's own folder. Empty when the links go round in a loop or run
// longer than the system itself follows.
std::string writeTarget(const std::string& path);
// Makes a rename in the file's folder durable: without it a power loss can bring back the
// folder's old entry, and with it the old file. False when the folder's sync failed; a
// folder that cannot be opened for it, or a file system without folder syncs, is passed.
bool syncFolder(const std::string& file);
// Creates a new, empty file beside path; its name and descriptor come back. The mode is that
// of an existing target, else what the user's umask gives a new file.
int createTemp(const std::string& path, std::string& tempPath);
// Tests only: called with the descriptor of every temporary file createTemp makes, before
// anything is written to it (a test may point it at a full device). Empty: none.
void setTempFileHook(void (*hook)(int fd));
// Replaces the file at path (the file a link there names) by bytes in one step. False, with
// the old file left as it was and errno set to the system's reason, when that cannot be done.
bool replaceFile(const std::string& path, const std::string& bytes);

}  // namespace vx
