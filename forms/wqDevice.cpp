/*
 * Implements the device module. The constructor wires the finder to the port and to onFinderEvent,
 * and the first TDevice made becomes the global Device. Finder results and online pauses change
 * the state, and setState fires OnChange. Instrument commands go to the finder's current device
 * object.
 */
#include "wqDevice.h"

#include "core/kwStream.h"
#include "link/kwDownload.h"
#include "core/kwUtils.h"
#include "vxPaths.h"
#include "vxSettings.h"

TDevice* Device = nullptr;

TDevice::TDevice() {
  finder_.setPort(&serial_);
  finder_.setResultCallback([this](int result) { onFinderEvent(result); });
  // Only the first TDevice becomes Device. The destructor clears the global only when it points to
  // this object.
  if (!Device) Device = this;
}

TDevice::~TDevice() {
  if (Device == this) Device = nullptr;
  // The finder goes first (its threads use the port), then the port: members go in reverse.
}

void TDevice::setState(int state) {
  state_ = state;
  if (OnChange) OnChange(this);
}

void TDevice::beginOnlinePause() {
  onlinePause_ = true;
  setState(deviceOnline);
}

void TDevice::endOnlinePause() {
  // Without a pause under way the call does nothing, so an extra end sends no change event.
  if (!onlinePause_) return;
  onlinePause_ = false;
  setState(device()->busy() ? deviceBusy : deviceIdle);
}

void TDevice::onFinderEvent(int result) {
  // The pause holds its state; the device object still takes what the watch saw (its busy
  // flag), and the end of the pause shows it.
  if (onlinePause_) return;
  switch (result) {
    case verdanix::resultFound:
    case verdanix::resultNone:
    // A found, absent or idle result all show as idle.
    case verdanix::resultIdle: setState(deviceIdle); break;
    case verdanix::resultTrying: setState(deviceSearching); break;
    case verdanix::resultBusy:
      // A busy report changes the state only when the device object itself says it is busy;
      // otherwise the state stays as it was.
      if (device()->busy()) setState(deviceBusy);
      break;
    default: break;
  }
}

void TDevice::search() {
  // Unlike setState, this sends no OnChange. A later finder result that reports trying does send
  // it.
  state_ = deviceSearching;
  finder_.search();
}

verdanix::TVxData* TDevice::loadImageFile(const std::string& path) {
  verdanix::TVxData* record = device()->loadImageFile(path);
  if (record) record->modified = true;
  return record;
}

std::string TDevice::outputFilePath() { return vx::tempFolder() + "/output.bin"; }

verdanix::TVxData* TDevice::download(verdanix::TProgress progress) {
  verdanix::TDownloadJob job(*device(), outputFilePath());
  // The line note is handed to the device only for the length of the run.
  device()->setNote(lineNote_);
  verdanix::TVxData* record = job.run(std::move(progress), vx::generalSettings().IsMemoryErase());
  device()->setNote(nullptr);
  // The job's report replaces the one kept from the previous download on every run.
  eraseReport_ = job.report();
  // A downloaded record, like a loaded image, starts as modified.
  if (record) record->modified = true;
  return record;
}

bool TDevice::uploadFirmwareFile(verdanix::TProgress progress, const std::string& path) {
  return device()->uploadFirmwareFile(std::move(progress), path);
}

bool TDevice::uploadFirmware(verdanix::TProgress progress, kw::TStream* stream) {
  return device()->uploadFirmware(std::move(progress), stream);
}

bool TDevice::memoryErase() { return device()->memoryErase(); }

verdanix::TOnlineWindow* TDevice::createOnlineWindow() { return device()->createOnlineWindow(); }
