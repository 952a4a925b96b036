// The firmware upload: the instrument switches to its boot loader, the program memory is
// erased ("PE"), the image goes in pages of 256 bytes ("PW"), the commit ("PC") makes it the
// program, and "RN" restarts the instrument into it.
//
// Every command goes out on a quiet line in step (`TInstrumentLine::sendCommand`): what waits
// before it is dropped and a probe brings the line in step first, so a status that came too late
// for its own command is never read as the next one's. Every status is confirmed by a probe
// behind it ("WH" and, when the boot loader answers it, "VE" in turn): what comes in front of
// the probe's answer came after the status read. A command is answered once, so when the
// statuses seen for it differ (a status sent twice, before or after the real one), or anything
// but statuses comes with it, the command counts as unanswered and is sent again; erasing the
// program memory or writing a page twice is harmless. Any "EW" ends the upload. Statuses are
// judged by what arrives, never by how soon. A failure says only what is known of the
// instrument: whether its program memory may be erased, and that it waits in its boot loader.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/kwUtils.h"
#include "link/kwVxDevice.h"

namespace verdanix {

std::atomic<int> TVerdanix::reconnectDelayMs{1000};

namespace {
constexpr int kPage = 256;
constexpr int kPageTries = 3;    // a page, and the erase of the program memory
constexpr int kRestartTries = 3;
constexpr int kLearnProbes = 9;  // probes that may go to learning the boot loader's version

// What a failure after the switch to the boot loader says of the instrument.
#define VX_IN_BOOT " It waits in its boot loader: upload the firmware again."
#define VX_ERASED " Its program memory is erased; it waits in its boot loader: upload the firmware again."

// A failure of the upload: its cause for the user, and the log's message.
struct TUploadFailure {
  const char* cause;
  const char* message;
};

[[noreturn]] void failUpload(const char* cause, const char* message) { throw TUploadFailure{cause, message}; }

// The 258 bytes of page `page` on the wire: its counter, 256 bytes of the image (those after
// its end are those of erased flash, 0xFF) and the checksum that makes them sum to 0.
void makePage(const std::string& image, int page, unsigned char* bytes) {
  const int offset = page * kPage, n = std::min(int(image.size()) - offset, kPage);
  bytes[0] = static_cast<unsigned char>(page & 0xFF);
  std::memset(bytes + 1, 0xFF, kPage);
  std::memcpy(bytes + 1, image.data() + offset, size_t(n));
  unsigned char sum = 0;
  for (int i = 0; i <= kPage; ++i) sum = static_cast<unsigned char>(sum + bytes[i]);
  bytes[kPage + 1] = static_cast<unsigned char>(-sum);
}

// The whole image, read before the instrument is touched.
std::string readFirmware(kw::TStream* stream) {
  int total = std::max(0, stream->size() - stream->position());
  if (total > kMaxMemory) failUpload("The firmware file is too large.", "uploadFirmware -> the firmware image is too large");
  std::string image(size_t(total), '\0');
  if (total > 0 && stream->read(image.data(), total) != total)
    failUpload("The firmware file cannot be read.", "uploadFirmware -> the firmware image is shorter than it claims");
  // An empty image would erase the instrument's program and leave nothing in its place.
  if (total == 0) failUpload("The firmware file is empty.", "uploadFirmware -> the firmware image is empty");
  return image;
}
}  // namespace

bool TVerdanix::uploadFirmwareFile(TProgress progress, const std::string& path) {
  // A file that cannot be read fails the upload before the instrument is touched.
  cause_.clear();
  try {
    kw::TFStream file(path, "rb");
    bool result = uploadFirmware(std::move(progress), &file);
    file.close();
    return result;
  } catch (const kw::Exception& e) {
    kw::logPrint("uploadFirmwareFile -> %s\n", e.what());
    if (cause_.empty()) cause_ = "The firmware file cannot be read.";
    return false;
  }
}

bool TVerdanix::uploadFirmware(TProgress progress, kw::TStream* stream) {
  if (port_) port_->lock();
  cause_.clear();
  bool result = true;
  try {
    if (!port_ || !stream) failUpload("The instrument is not connected.", "uploadFirmware -> no port or no image");
    const std::string image = readFirmware(stream);
    if (!switchToBoot()) failUpload("The instrument did not switch to its boot loader.", "Device is not in boot mode");
    learnBootProbes();
    eraseProgramMemory();
    writePages(image, progress);
    commitAndRestart();
  } catch (const TUploadFailure& f) {
    kw::logPrint("%s\n", f.message);
    cause_ = f.cause;
    result = false;
  } catch (...) {
    result = false;
    if (cause_.empty()) cause_ = "The connection to the instrument failed.";
  }
  if (port_) port_->ulock();
  return result;
}

// The probes that confirm the statuses: "WH" and, when the boot loader answers it (learnt here,
// before anything is erased), "VE" in turn. The version is learnt from two answers in step that
// agree, with the "WH" between them in step too, so that a stray text of digits is never taken
// for it; a boot loader that leaves "VE" unanswered is probed with "WH" alone.
void TVerdanix::learnBootProbes() {
  line_.probes().start(id_, "");
  int failures = 0;
  for (int i = 0; i < kLearnProbes && !line_.probes().versionKnown(); ++i) {
    const bool version = i % 2 == 0;  // the pair starts with "VE"
    const TProbePair::Probe p = line_.probe();
    if (p == TProbePair::Probe::Lost) break;
    if (p == TProbePair::Probe::Silent && version) break;
    if (p != TProbePair::Probe::InStep) line_.settle(++failures);
  }
  if (line_.probes().versionKnown()) return;
  kw::logPrint("uploadFirmware -> the boot loader's version is not known: the probes are WH alone\n");
  line_.probes().identificationOnly();
  line_.settle(4);  // whatever it said instead is no status of what follows
  // Nothing is erased unless a probe can come back in step to confirm what follows.
  if (line_.bringInStep(TInstrumentLine::kCommandTries, failures) != TInstrumentLine::End::Ok)
    failUpload("The instrument's answers got out of step before the erase of its program memory: nothing was erased."
               VX_IN_BOOT, "uploadFirmware -> no probe in step before PE: it was not sent");
}

// A command of the upload and its confirmed status, sent again while it stays unanswered (it is
// harmless twice): 1, 2 or 3, or 0 when it stayed unanswered; -1 when the line could not be
// brought in step. `sent` tells whether the command went out at all.
int TVerdanix::confirmedCommand(const unsigned char* bytes, int n, int tries, int* sent) {
  int status = 0;
  if (sent) *sent = 0;
  for (int attempt = 0; attempt < tries && status == 0; ++attempt) {
    if (line_.sendCommand(bytes, n) != TInstrumentLine::End::Ok) return -1;
    if (sent) ++*sent;
    status = line_.confirmedStatus();
  }
  return status;
}

void TVerdanix::eraseProgramMemory() {
  kw::logPrint("PE\n");
  int sent = 0;
  const int status = confirmedCommand(reinterpret_cast<const unsigned char*>("PE"), 2, kPageTries, &sent);
  // An erase that was refused or not confirmed leaves the instrument in its boot loader.
  if (status == 1) return;
  if (!sent)
    failUpload("The instrument's answers got out of step before the erase of its program memory: nothing was erased."
               VX_IN_BOOT, "uploadFirmware -> no probe in step before PE: it was not sent");
  // A refusal of an erase sent again says nothing of the one before, whose status was not told.
  if (status > 1 && sent == 1)
    failUpload("The instrument refused to erase its program memory." VX_IN_BOOT, "Error in command PE");
  failUpload("The instrument did not confirm the erase of its program memory: it may have erased it." VX_IN_BOOT,
             "Error in command PE: no status confirmed");
}

void TVerdanix::writePages(const std::string& image, const TProgress& progress) {
  const int total = int(image.size());
  const int pages = (total + kPage - 1) / kPage;
  unsigned char command[2 + kPage + 2] = {'P', 'W'};
  unsigned char* bytes = command + 2;
  for (int page = 0; page < pages; ++page) {
    makePage(image, page, bytes);
    kw::logPrint("page %d crc %d\n", bytes[0], bytes[kPage + 1]);
    int status = 0;
    for (int attempt = 0; attempt < kPageTries && status != 1 && status != 2; ++attempt) {
      status = confirmedCommand(command, int(sizeof command), 1);
      if (status < 0)
        failUpload("The instrument's answers got out of step." VX_ERASED, "uploadFirmware -> no probe in step after a page");
    }
    if (progress) progress(int(100.0 - double(total - std::min(total, (page + 1) * kPage)) * 100.0 / double(total)));
    if (status != 1) failUpload("The instrument did not take a page of the firmware." VX_ERASED, "Error in upload firmware");
  }
}

void TVerdanix::commitAndRestart() {
  // The commit is not sent again: what a second one does to a committed image is not known.
  int sent = 0;
  const int committed = confirmedCommand(reinterpret_cast<const unsigned char*>("PC"), 2, 1, &sent);
  if (!sent)
    failUpload("The instrument's answers got out of step before the commit of the new firmware: it was not committed."
               VX_ERASED, "uploadFirmware -> no probe in step before PC: it was not sent");
  if (committed == 2 || committed == 3)
    failUpload("The instrument did not take the new firmware." VX_IN_BOOT, "Error in command PC");
  if (committed != 1)
    failUpload("The instrument did not confirm the new firmware: it may have taken it." VX_IN_BOOT,
               "uploadFirmware -> no status confirmed after the commit");
  // The upload counts only when the instrument runs its program again and answers as an
  // instrument the search takes. A boot loader that still answers did not hear "RN" (the
  // commit was confirmed): it is asked again.
  for (int i = 0; i < kRestartTries; ++i) {
    kw::logPrint("Switch to normal mode\n");
    if (!sendCommand("RN")) continue;
    reconnect();
    std::string id = identification(7);
    // An instrument that says it is measuring runs its program: it is asked again.
    for (int b = 0; b < 5 && hasBusyField(id) && !hasBootField(id); ++b) id = identification(7);
    if (id.empty()) continue;
    if (!hasBootField(id) && !hasBusyField(id) && isInstrumentModel(modelOf(id))) return;
    if (!hasBootField(id)) {
      kw::logPrint("uploadFirmware -> \"%s\" after RN is no instrument's identification\n", id.c_str());
      failUpload("The new firmware was taken, but the instrument does not identify itself after its restart.",
                 "uploadFirmware -> no identification after RN");
    }
  }
  failUpload("The new firmware was taken, but the instrument did not start it: switch the instrument off and on.",
             "uploadFirmware -> the instrument did not restart after RN");
}

bool TVerdanix::switchToBoot() {
  kw::logPrint("Switch to boot mode\n");
  if (boot_) return true;
  // "RB" goes out on a quiet line in step like every command, with the probes of the program.
  line_.probes().start(id_, version_);
  if (!sendCommand("RB")) return false;
  reconnect();
  // A boot loader that starts slowly, or an answer the line lost, is asked again; an instrument
  // that never answers may still wait in its boot loader.
  const std::string answer = identification(7);
  if (answer.empty())
    failUpload("The instrument did not answer after the switch to its boot loader. Nothing was erased; it may wait in "
               "its boot loader: upload the firmware again.",
               "uploadFirmware -> no identification after RB");
  if (kw::getToken(answer.c_str(), 2, "- ") != "Boot") return false;
  id_ = answer;
  return true;
}

bool TVerdanix::reconnect() {
  bool ok = false;
  for (int i = 0; i < 10 && !ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reconnectDelayMs.load()));
    ok = port_ && port_->reopen();
  }
  return ok;
}

bool TVerdanix::programErase() {
  if (!port_) return false;
  port_->lock();
  kw::logPrint("PE\n");
  const bool ok = confirmedCommand(reinterpret_cast<const unsigned char*>("PE"), 2, kPageTries) == 1;
  port_->ulock();
  return ok;
}

}  // namespace verdanix
