#pragma once
// Export files (the text export and the JSON export) are read by other programs, so they are
// written as UTF-8 without a byte-order mark: the Windows-1252 bytes of the program's texts
// are converted as they go into the file. Data files keep their stored bytes and are written
// through TFStream itself.
#include <string>

#include "core/kwStream.h"

namespace kw {

class TUtf8FStream : public TFStream {
public:
  // Opens the file for writing through a temporary beside it, as TFStream with mode "w":
  // close puts it in place, a failure leaves the old file as it was.
  explicit TUtf8FStream(const std::string& path);

  // Writes the n Windows-1252 bytes as UTF-8 and returns n; a failed write throws as
  // TFStream's does. size and position count the bytes of the file (UTF-8).
  int write(const void* data, int n) override;
};

}  // namespace kw
