/*
 * Keeps one installed settings provider pointer and falls back to a static object that answers
 * fixed defaults. It also forwards reply time-outs to an optional sink.
 */
#include "vxSettings.h"

#include <utility>

namespace vx {

namespace {
class TDefaults : public TGeneralSettings {
public:
  bool IsInverted() const override { return false; }
  bool IsAddToOpened() const override { return true; }
  bool IsSingleGraph() const override { return true; }
  bool IsMemoryErase() const override { return false; }
  bool IsGPSVisible() const override { return false; }
};

TGeneralSettings* installed = nullptr;

std::function<void(int)>& sink() {
  static std::function<void(int)> s;
  return s;
}
}  // namespace

// The pointer is never deleted here, so the caller keeps the provider alive while it is installed.
TGeneralSettings* setGeneralSettings(TGeneralSettings* settings) { return std::exchange(installed, settings); }

const TGeneralSettings& generalSettings() {
  static TDefaults defaults;
  return installed ? *installed : defaults;
}

void setReplyTimeoutSink(std::function<void(int)> s) { sink() = std::move(s); }

void storeReplyTimeout(int seconds) {
  // Without a sink, the time-out is dropped.
  if (sink()) sink()(seconds);
}

}  // namespace vx
