#include "wqDevice.h"

#include "core/kwStream.h"
#include "core/kwUtils.h"
#include "vxPaths.h"
#include "vxSettings.h"

TDevice* Device = nullptr;

TDevice::TDevice() {
  finder_.setPort(&serial_);
  finder_.setResultCallback([this](int result) { onFinderEvent(result); });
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
    case verdanix::resultIdle: setState(deviceIdle); break;
    case verdanix::resultTrying: setState(deviceSearching); break;
    case verdanix::resultBusy:
      if (device()->busy()) setState(deviceBusy);
      break;
    default: break;
  }
}

void TDevice::search() {
  state_ = deviceSearching;
  finder_.search();
}

verdanix::TVxData* TDevice::loadImageFile(const std::string& path) {
  verdanix::TVxData* record = device()->loadImageFile(path);
  if (record) record->modified = true;
  return record;
}

std::string TDevice::outputFilePath() { return vx::tempFolder() + "/output.bin"; }

bool TDevice::writeOutputFile(const verdanix::TVxData* record) {
  return record && writeOutputFile(record->image, record->length);
}

bool TDevice::writeOutputFile(const unsigned char* bytes, int length) {
  try {
    kw::TFStream file(outputFilePath(), "wb");
    if (length > 0 && file.write(bytes, length) != length)
      kw::throwError("TDevice -> cannot write '%s'", outputFilePath().c_str());
    file.close();
    return true;
  } catch (const kw::Exception& e) {
    kw::logPrint("writeOutputFile -> %s\n", e.what());
    return false;
  }
}

verdanix::TVxData* TDevice::download(verdanix::TProgress progress) {
  eraseReport_.clear();
  const bool erase = vx::generalSettings().IsMemoryErase() && device()->supports(verdanix::kMemoryErase);
  // With the erase on, the reading and its check share the gauge.
  verdanix::TProgress first = progress;
  if (erase && progress) first = [progress](int p) { progress(p / 2); };
  verdanix::TVxData* record = device()->download(first);
  if (!record) return nullptr;
  record->modified = true;
  if (erase) eraseAfterDownload(record, progress);
  return record;
}

void TDevice::eraseAfterDownload(const verdanix::TVxData* record, const verdanix::TProgress& progress) {
  auto notErased = [this](const std::string& cause) {
    kw::logPrint("download -> not erased: %s\n", cause.c_str());
    eraseReport_ = "The instrument's memory was not erased.\n" + cause;
  };
  // Erasing is the one step that cannot be undone. The data must be safe first, a second
  // reading with other block boundaries must give the same bytes, and the instrument must
  // still hold exactly what was read (nothing measured since).
  if (!writeOutputFile(record)) return notErased("The data could not be saved to output.bin first.");
  verdanix::TProgress second;
  if (progress) second = [progress](int p) { progress(50 + p / 2); };
  if (!device()->verifyMemory(second, record->image, record->length)) return notErased(device()->failureCause());
  device()->refresh();
  if (device()->memLast() != record->length) {
    std::string cause;
    kw::formatString(cause, "It now holds %d bytes; %d were read.", device()->memLast(), record->length);
    return notErased(cause);
  }
  if (!device()->memoryErase()) return notErased("The instrument did not confirm the erase.");
}

bool TDevice::uploadFirmwareFile(verdanix::TProgress progress, const std::string& path) {
  return device()->uploadFirmwareFile(std::move(progress), path);
}

bool TDevice::uploadFirmware(verdanix::TProgress progress, kw::TStream* stream) {
  return device()->uploadFirmware(std::move(progress), stream);
}

bool TDevice::memoryErase() { return device()->memoryErase(); }

verdanix::TOnlineWindow* TDevice::createOnlineWindow() { return device()->createOnlineWindow(); }
