#include <algorithm>
#include "link/kwSerialDevice.h"

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "vxIni.h"
#include "vxSettings.h"
#include "vxWait.h"

namespace verdanix {

const char* const kLineSettings[3] = {"baud=57600 parity=N data=8 stop=1", "baud=19200 parity=N data=8 stop=1",
                                      "baud=9600 parity=N data=8 stop=1"};
const char* const kSettingsKey = "Software\\Ardeno\\Verdanix";
std::atomic<int> TSerialDevice::watchIntervalMs{1000};


TSerialDevice::TSerialDevice() : roots_(systemPortRoots()) {
  device_ = new TVxDevice(nullptr, "");
  initModels();
  int timeout = 1;
  try {
    vx::TRegIniFile ini(kSettingsKey);
    // Taken within a sane range: at least a second, at most a minute per byte.
    long long stored = ini.readInteger("Config", "TimeOut", 1);
    timeout = int(std::clamp<long long>(stored, kMinReplyTimeout, kMaxReplyTimeout));
    if (timeout != stored) kw::logPrint("TSerialDevice -> TimeOut %lld taken as %d\n", stored, timeout);
    ini.writeInteger("Config", "TimeOut", timeout);
  } catch (const kw::Exception& e) {
    kw::logPrint("TSerialDevice -> settings: %s\n", e.what());
  }
  setReplyTimeout(timeout);
  vx::setReplyTimeoutSink([](int seconds) { setReplyTimeout(seconds); });
}

TSerialDevice::~TSerialDevice() {
  // Nothing may reach the owner any more, which is going away too.
  hasCallback_ = false;
  closing_ = true;
  callback_ = nullptr;
  stop_.set();
  kw::deleteThread(searchThread_);
  kw::deleteThread(watchThread_);
  delete device_;
  device_ = nullptr;
}

void TSerialDevice::initModels() {
  TCreator creator = [](TSerial* port, const std::string& id, const std::string& version) -> TVxDevice* {
    return new TVerdanix(port, id, version);
  };
  int count = 0;
  const char* const* names = instrumentModels(count);
  for (int i = 0; i < count; ++i) models_[names[i]] = creator;
}

std::vector<std::string> TSerialDevice::modelNames() const {
  std::vector<std::string> names;
  for (const auto& [name, creator] : models_) names.push_back(name);
  return names;
}

std::string TSerialDevice::portName() const {
  std::lock_guard g(currentMutex_);
  return currentPort_;
}

std::string TSerialDevice::identification() const {
  std::lock_guard g(currentMutex_);
  return idReply_;
}

std::string TSerialDevice::versionReply() const {
  std::lock_guard g(currentMutex_);
  return versionReply_;
}

std::string TSerialDevice::lineSetting() const {
  std::lock_guard g(currentMutex_);
  return currentSetting_;
}

bool TSerialDevice::searching() const {
  return searchThread_ && !vx::isSignalled(searchThread_->handle()) && !searchThread_->Suspended;
}

// ------------------------------------------------------------------ main-thread side

std::vector<std::string> TSerialDevice::refusedPorts() const {
  std::lock_guard g(currentMutex_);
  return refused_;
}

std::vector<std::string> TSerialDevice::triedPorts() const {
  std::lock_guard g(currentMutex_);
  return tried_;
}

void TSerialDevice::search() {
  reset();
  stop_.set();
  kw::deleteThread(searchThread_);
  stop_.reset();
  searchThread_ = new kw::TThread;
  searchThread_->Execute = kw::closure(this, &TSerialDevice::searchThread);
  searchThread_->start();
}

void TSerialDevice::stopWatch() {
  stop_.set();
  kw::deleteThread(watchThread_);
  stop_.reset();
}

void TSerialDevice::startWatch() {
  // A watch that ended by itself (the instrument was lost) is deleted first; a running one
  // is stopped, so there is never more than one.
  if (watchThread_) stopWatch();
  watchThread_ = new kw::TThread;
  watchThread_->Execute = kw::closure(this, &TSerialDevice::watchThread);
  watchThread_->start();
}

void TSerialDevice::reset() {
  stopWatch();
  connected_ = false;
  setDevice(resultNone, new TVxDevice(port_, ""));
}

void TSerialDevice::setDevice(int result, TVxDevice* device) {
  delete device_;
  device_ = device;
  if (callback_) callback_(result);
  if (result == resultFound) startWatch();
}

void TSerialDevice::onResult(kw::TBase*) {
  if (closing_) return;
  int result = result_.load();
  if (result == resultFound) {
    connected_ = true;
    std::string id = identification(), version = versionReply();
    std::string model = modelOf(id);
    kw::logPrint("id:%s\n", model.c_str());
    TVxDevice* device = nullptr;
    auto it = models_.find(model);
    if (it != models_.end()) device = it->second(port_, id, version);
    else device = new TVxDevice(port_, "");
    device->setIdentification(id);
    device->setVersion(version);
    setDevice(resultFound, device);
    // Found while it measures: say so at once rather than showing it idle.
    if (device_ && device_->busy() && callback_) callback_(resultBusy);
  } else if (result == resultNone) {
    connected_ = false;
    setDevice(resultNone, new TVxDevice(port_, ""));
  } else {
    // The watch may have taken on the normal text of an instrument that was found busy.
    if (result == resultIdle && connected_ && device_) {
      std::string id = identification();
      if (device_->identification() != id) device_->setIdentification(id);
    }
    if (callback_) callback_(result);
  }
}

// ------------------------------------------------------------------ worker side

void TSerialDevice::report(int result) {
  result_ = result;
  kw::synchronize(this, kw::closure(this, &TSerialDevice::onResult), 1);
}

bool TSerialDevice::waitStop(unsigned ms) {
  int code = stop_.wait(ms, vx::kNoHandle);
  if (code == kw::waitNoExecutor) return vx::waitOne(stop_.handle(), ms) == 0;
  return code != kw::waitTimeout;
}

std::string TSerialDevice::probe(const char* command, const char* name) {
  std::string reply;
  if (!port_) return reply;
  port_->lock();
  try {
    kw::logPrint("%s\n", name);
    port_->purge();
    port_->send(command, 2);
    // A far end that streams without a zero byte cannot hold the probe: the text has a cap,
    // the read its bound, and a stop request ends it.
    TLineReader(port_, false, stop_.handle()).readText(reply, kMaxReplyText, replyPatienceMs());
    kw::logPrint(std::string(name) == "WH" ? "WH: %s\n" : "VE: %s\n", reply.c_str());
  } catch (...) {
    port_->ulock();
    throw;
  }
  port_->ulock();
  return reply;
}

std::string TSerialDevice::queryId() {
  return probe(kProbe, "WH");
}

std::string TSerialDevice::queryVersion() { return probe("VE", "VER"); }

void TSerialDevice::searchThread(kw::TBase* argument) {
  kw::TThread* thread = argument->as<kw::TThread>();
  std::vector<std::string> ports = listPorts(roots_);
  std::string remembered = "COM1";
  try {
    remembered = vx::TRegIniFile(kSettingsKey).readString("Config", "Port", "COM1");
  } catch (const kw::Exception&) {
  }
  // The remembered port is tried twice first, unless it is a terminal or console nobody listed
  // (a stale pseudo-terminal may now belong to someone's shell; "COM1" is the serial console of
  // many machines).
  if (isPortAllowed(remembered, roots_)) {
    ports.insert(ports.begin(), remembered);
    ports.insert(ports.begin(), remembered);
  } else {
    kw::logPrint("port: %s skipped: a terminal or console that is not listed\n", remembered.c_str());
  }
  connected_ = false;
  {
    std::lock_guard g(currentMutex_);
    refused_.clear();
    tried_.clear();
  }
  for (const std::string& port : ports) {
    for (const char* setting : kLineSettings) {
      if (thread->Terminated) break;
      {
        std::lock_guard g(currentMutex_);
        currentPort_ = port;
        currentSetting_ = setting;
        if (std::find(tried_.begin(), tried_.end(), port) == tried_.end()) tried_.push_back(port);
      }
      result_ = resultTrying;
      if (hasCallback_) report(resultTrying);
      if (thread->Terminated) break;
      if (!port_) continue;
      if (!port_->open(port, setting)) {
        if (port_->lastOpenRefused()) {
          std::lock_guard g(currentMutex_);
          if (std::find(refused_.begin(), refused_.end(), port_->lastError()) == refused_.end())
            refused_.push_back(port_->lastError());
        }
        continue;
      }
      kw::logPrint("port: %s  %s \n ", port.c_str(), setting);
      std::string reply = queryId();
      std::string model = modelOf(reply);
      kw::logPrint("id:%s\n", model.c_str());
      if (!isKnownModel(model)) continue;
      std::string version = queryVersion();
      try {
        vx::TRegIniFile ini(kSettingsKey);
        ini.writeString("Config", "Port", port);
        ini.writeString("Config", "Mode", setting);
      } catch (const kw::Exception& e) {
        kw::logPrint("search -> settings: %s\n", e.what());
      }
      {
        std::lock_guard g(currentMutex_);
        idReply_ = reply;
        versionReply_ = version;
      }
      connected_ = true;
      report(resultFound);
      return;
    }
    if (thread->Terminated) break;
  }
  // Nothing answered: the last port tried is not kept from other programs.
  if (port_) {
    port_->lock();
    port_->close();
    port_->ulock();
  }
  report(resultIdle);
}

void TSerialDevice::watchThread(kw::TBase* argument) {
  kw::TThread* thread = argument->as<kw::TThread>();
  int misses = 5;
  while (!thread->Terminated) {
    if (waitStop(unsigned(watchIntervalMs.load())) || thread->Terminated) break;
    std::string reply = queryId();
    if (thread->Terminated || vx::isSignalled(stop_.handle())) break;
    bool busy = hasBusyField(reply);
    if (busy) {
      if (!device_->busy()) {
        device_->setBusy(true);
        report(resultBusy);
      }
      continue;
    }
    if (!connected_) {
      report(resultNone);
      return;
    }
    // An instrument that was found busy answers with its normal text once it is done: that
    // text becomes the one the watch compares with.
    std::string known = identification();
    if (reply != known && !reply.empty() && hasBusyField(known) && modelOf(reply) == modelOf(known)) {
      {
        std::lock_guard g(currentMutex_);
        idReply_ = known = reply;
      }
    }
    if (reply == known) {
      device_->setBusy(false);
      device_->refresh();
      misses = 5;
      report(resultIdle);
      continue;
    }
    if (--misses == 0) {
      report(resultNone);
      return;
    }
  }
}

}  // namespace verdanix
