#pragma once
// The device module: owns the serial port and the instrument finder, keeps the device state
// the main window shows, fires a change event on every state change and forwards the user's
// instrument commands to the current device object.
#include <functional>
#include <string>

#include "link/kwSerial.h"
#include "link/kwSerialDevice.h"
#include "link/kwVxDevice.h"

// Device states.
enum : int {
  deviceSearching = 1,
  deviceIdle = 2,
  deviceDownloading = 3,
  deviceUploading = 4,
  deviceOnline = 5,
  deviceBusy = 6,
};

class TDevice {
public:
  using TNotifyEvent = std::function<void(TDevice* sender)>;

  TDevice();
  ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;

  int state() const { return state_; }
  void setState(int state);
  void onFinderEvent(int result);
  // An online command's pause: the state is "online command running" for the whole pause,
  // whatever the watch reports meanwhile; afterwards it follows the instrument (busy while it
  // measures, else idle).
  void beginOnlinePause();
  void endOnlinePause();
  bool onlinePause() const { return onlinePause_; }
  TNotifyEvent OnChange;

  void stopWatch() { finder_.stopWatch(); }
  void startWatch() { finder_.startWatch(); }
  void search();
  void reset() { finder_.reset(); }

  verdanix::TVxData* loadImageFile(const std::string& path);
  // The download; the image goes to "output.bin" first. With "erase after download" on, the
  // instrument is erased only once a second reading gave the same bytes and the instrument
  // still holds exactly what was read (verdanix::TDownloadJob).
  verdanix::TVxData* download(verdanix::TProgress progress);
  // What the line is doing during a download ("" when nothing is to be said).
  void setLineNote(verdanix::TNote note) { lineNote_ = std::move(note); }
  // Why the last download's erase did not happen ("" when it did, or was not asked for):
  // "The instrument's memory was not erased." and the cause on a second line.
  const std::string& eraseReport() const { return eraseReport_; }
  bool uploadFirmwareFile(verdanix::TProgress progress, const std::string& path);
  bool uploadFirmware(verdanix::TProgress progress, kw::TStream* stream);
  bool memoryErase();
  verdanix::TOnlineWindow* createOnlineWindow();

  verdanix::TVxDevice* device() const { return finder_.device(); }
  // The device path of the port the search tries (or tried last): "COM1" shows as the node
  // it opens.
  std::string portName() const { return verdanix::portDevicePath(finder_.portName()); }
  // Why the last download or firmware upload failed ("" when not known).
  std::string failureCause() const { return device()->failureCause(); }
  std::string deviceName() const { return device()->identification(); }
  std::string version() const { return device()->version(); }
  bool isBootMode() const { return device()->bootFlag(); }

  verdanix::TSerial& serial() { return serial_; }
  verdanix::TSerialDevice& finder() { return finder_; }

  // "output.bin" in the private folder: the image of the last download.
  static std::string outputFilePath();

private:
  std::string eraseReport_;
  verdanix::TNote lineNote_;
  verdanix::TSerial serial_;
  verdanix::TSerialDevice finder_;
  int state_ = deviceIdle;
  bool onlinePause_ = false;
};

// The application's device module (null while none exists).
extern TDevice* Device;
