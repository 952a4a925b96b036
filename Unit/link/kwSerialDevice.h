#pragma once
// The instrument finder: searches the serial ports for an instrument on a worker thread,
// creates the device object for what it finds and then watches the connection on a second
// worker thread. Outcomes reach the owner through a result callback on the main thread.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/kwBase.h"
#include "link/kwComPorts.h"
#include "link/kwSerial.h"
#include "core/kwSync.h"
#include "core/kwThread.h"
#include "link/kwVxDevice.h"

namespace verdanix {

// The finder's outcomes.
enum : int {
  resultFound = 1,     // an instrument was found; a new device object is in place
  resultNone = 2,      // no instrument (reset or lost): an empty device object is in place
  resultTrying = 3,    // the search tries a port with a line setting
  resultIdle = 4,      // the search ended without an instrument, or the watch saw no change
  resultBusy = 5,      // the instrument became busy
};

// The line settings a search tries on each port, in order.
extern const char* const kLineSettings[3];
// The settings key and the names of the finder's values.
extern const char* const kSettingsKey;  // "Software\Ardeno\Verdanix"

class TSerialDevice : public virtual kw::TBase {
public:
  using TResultCallback = std::function<void(int result)>;
  using TCreator = std::function<TVxDevice*(TSerial* port, const std::string& id, const std::string& version)>;

  TSerialDevice();
  ~TSerialDevice() override;

  void setPort(TSerial* port) { port_ = port; }
  TSerial* port() const { return port_; }
  void setResultCallback(TResultCallback callback) {
    callback_ = std::move(callback);
    hasCallback_ = bool(callback_);
  }

  void search();
  void stopWatch();
  void startWatch();
  void reset();
  void setDevice(int result, TVxDevice* device);
  void onResult(kw::TBase* argument);

  std::string queryId();
  std::string queryVersion();
  bool isKnownModel(const std::string& name) const { return models_.count(name) != 0; }
  // The names of the model table.
  std::vector<std::string> modelNames() const;

  TVxDevice* device() const { return device_; }
  std::string portName() const;
  std::string lineSetting() const;
  std::string identification() const;
  std::string versionReply() const;
  int result() const { return result_.load(); }
  bool connected() const { return connected_.load(); }
  // The ports of the last search that were refused for lack of access rights, with the
  // reason (which names the group the user must join).
  std::vector<std::string> refusedPorts() const;
  // The ports the last search tried, each once, in the order tried.
  std::vector<std::string> triedPorts() const;
  // True while a search thread runs (tests wait for it through the results).
  bool searching() const;

  // Where the port list comes from (the machine's ports and VERDANIX_PORTS by default).
  void setPortRoots(const TPortRoots& roots) { roots_ = roots; }

  // The watch's pause between probes (1000 ms; tests shorten it).
  static std::atomic<int> watchIntervalMs;

private:
  void searchThread(kw::TBase* thread);
  void watchThread(kw::TBase* thread);
  void report(int result);  // hands the result to the main thread and waits
  std::string probe(const char* command, const char* name);
  bool waitStop(unsigned ms);
  void initModels();

  TSerial* port_ = nullptr;
  std::atomic<bool> connected_{false};
  kw::TThread* searchThread_ = nullptr;
  kw::TThread* watchThread_ = nullptr;
  std::atomic<int> result_{resultNone};
  kw::TEvent stop_;
  std::map<std::string, TCreator> models_;
  TResultCallback callback_;          // used on the main thread only
  std::atomic<bool> hasCallback_{false};  // what the search thread may look at
  TVxDevice* device_ = nullptr;
  std::string idReply_;
  std::vector<std::string> refused_;
  std::vector<std::string> tried_;
  std::string versionReply_;
  mutable std::mutex currentMutex_;
  std::string currentPort_;
  std::string currentSetting_;
  TPortRoots roots_;
  bool closing_ = false;
};

}  // namespace verdanix
