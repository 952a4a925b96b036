#include "exports/kwUtf8Stream.h"

#include <algorithm>

#include "vxCp1252.h"

namespace kw {

TUtf8FStream::TUtf8FStream(const std::string& path) : TFStream(path, "w") {}

int TUtf8FStream::write(const void* data, int n) {
  if (!isOpen() || n <= 0) return 0;
  // Converted in slices, so a long text never needs its UTF-8 form whole in memory at once
  // and no converted slice can outgrow an int.
  constexpr int kSlice = 1 << 16;
  const char* p = static_cast<const char*>(data);
  for (int done = 0; done < n;) {
    int take = std::min(kSlice, n - done);
    std::string utf8 = vx::cp1252ToUtf8(std::string(p + done, static_cast<size_t>(take)));
    TFStream::write(utf8.data(), static_cast<int>(utf8.size()));
    done += take;
  }
  return n;
}

}  // namespace kw
