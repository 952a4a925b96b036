#pragma once
// The user's switches as the rest of the program reads them. The settings dialog provides
// them; until one is installed the defaults hold.
#include <functional>

namespace vx {

class TGeneralSettings {
public:
  virtual ~TGeneralSettings() = default;
  virtual bool IsInverted() const = 0;
  virtual bool IsAddToOpened() const = 0;
  virtual bool IsSingleGraph() const = 0;
  virtual bool IsMemoryErase() const = 0;
  virtual bool IsGPSVisible() const = 0;
};

// Installs the provider (null: the defaults) and returns the previous one.
TGeneralSettings* setGeneralSettings(TGeneralSettings* settings);
// The provider in use: the installed one, else one that answers the defaults
// (Inverted off, Add to opened on, Single graph on, Memory erase off, GPS visible off).
const TGeneralSettings& generalSettings();

// Where a confirmed reply time-out goes (the instrument link installs it).
void setReplyTimeoutSink(std::function<void(int seconds)> sink);
void storeReplyTimeout(int seconds);

}  // namespace vx
