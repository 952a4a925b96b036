/*
 * Turns a caught exception into the words of an error box. A file error becomes one sentence built
 * from its shown path, the system's reason for its error number and whether it was a write; other
 * errors show only their escaped message.
 */
#include "vxFaults.h"

#include <cstring>

#include "core/kwUtils.h"
#include "vxLog.h"
#include "vxUi.h"

std::string faultText(const std::exception& e, size_t maxChars) {
  const auto* file = dynamic_cast<const kw::FileError*>(&e);
  if (!file) return kw::printableText(e.what(), maxChars);
  const std::string shown = kw::printableText(vx::displayName(file->path()), 160);
  const std::string reason = file->error() != 0 ? std::strerror(file->error()) : "reason unknown";
  std::string text;
  kw::formatString(text, "Could not %s \"%s\": %s.", file->writing() ? "write" : "open", shown.c_str(),
                   reason.c_str());
  if (!file->writing()) return text;
  // A failed write adds one more line: the file may be incomplete, or an earlier file was left as
  // it was, or there was no earlier file and nothing was written.
  if (!file->oldKept()) text += "\nThe file may not be complete.";
  else if (file->hadFile()) text += "\nThe file that was there before is left as it was.";
  else text += "\nNothing was written.";
  return text;
}
