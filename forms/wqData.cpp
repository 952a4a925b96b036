/*
 * Implements the data module and the progress reports of long work. TData's constructor looks in
 * the resource folder for the protocol list and the pictures, loads the list into the shared
 * formula list and keeps a notice when either is missing. NormalizeRecord brings any record to
 * TVerdanixRecord16, and NewDataForm wraps the result in a numbered view. All TWorkProgress
 * objects share file-level state: a nesting count, the time of the next report and whether
 * anything was shown. Only the outermost work starts the delay and ends the showing.
 */
#include "wqData.h"

#include <QApplication>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "formulas/kwFormulaList.h"
#include "records/kwRecords.h"
#include "core/kwUtils.h"
#include "vxPaths.h"
#include "vxUi.h"
#include "wqVerdanixForm16.h"

TData* Data = nullptr;

namespace {
// Shared by every TWorkProgress object, through the static setters and the constructor and
// destructor.
TWorkProgress::Sink workSink;
std::chrono::milliseconds workDelay{500};
constexpr std::chrono::milliseconds kWorkInterval{50};
// The outermost work in progress: when it shows next, and whether it shows.
int openWorks = 0;
std::chrono::steady_clock::time_point nextShow;
bool workShown = false;
}  // namespace

TWorkProgress::TWorkProgress() {
  // Only the outermost work sets the deadline; nested ones run on its clock. With the 500 ms
  // delay, an inner work started at 400 ms shows from 500 ms.
  if (openWorks++ == 0) {
    nextShow = std::chrono::steady_clock::now() + workDelay;
    workShown = false;
  }
}

TWorkProgress::~TWorkProgress() {
  // Inner works, and works that never showed, end quietly. The -1 goes out once, when a shown
  // outermost work ends.
  if (--openWorks > 0 || !workShown) return;
  workShown = false;
  if (workSink) workSink(-1);
}

void TWorkProgress::step(long long done, long long total) {
  if (!workSink) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < nextShow) return;
  // Once shown, reports are at least 50 ms apart.
  nextShow = now + kWorkInterval;
  workShown = true;
  // 3 done of 8 gives 300/8 = 37. A zero or negative total gives 0, and counts past the total are
  // clamped to 100.
  const long long percent = total > 0 ? std::clamp(done * 100 / total, 0LL, 100LL) : 0;
  workSink(static_cast<int>(percent));
}

void TWorkProgress::setSink(Sink sink) { workSink = std::move(sink); }

void TWorkProgress::setDelay(std::chrono::milliseconds delay) { workDelay = delay; }

namespace {
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The constructor calls this only when at least one of the two is missing.
std::string missingFilesText(bool protocols, bool pictures) {
  std::string text = "Verdanix could not find ";
  if (protocols && pictures)
    text += "its protocol list (config/protocols.xml) or its pictures (Image/).";
  else if (protocols)
    text += "its protocol list (config/protocols.xml).";
  else
    text += "its pictures (Image/).";
  if (protocols) text += "\nProtocol measurements such as OJIP and NPQ show no values.";
  if (pictures) text += "\nThe buttons show no pictures.";
  text += "\n\nFolders looked in:";
  for (const std::string& folder : vx::resourceFolders())
    text += "\n" + kw::printableText(vx::displayName(folder), 100);
  text += "\n\nVERDANIX_RESOURCES may name the folder that holds config/ and Image/.";
  return text;
}
}  // namespace

TData::TData(QObject* owner) : QObject(owner) {
  setObjectName("Data");
  const std::string folder = vx::resourceFolder();
  const std::string path = folder + "/config/protocols.xml";
  const bool haveList = isFile(path);
  if (haveList) {
    try {
      verdanix::TFormulaList::instance()->load(path);
    } catch (const kw::FileError& e) {
      // The internal text is in the log already; the user is told which file and why.
      std::string text;
      kw::formatString(text, "Verdanix cannot start: a file of its protocol list cannot be read.\n%s: %s.\n\n"
                             "Protocol list: %s",
                       kw::printableText(vx::displayName(e.path()), 120).c_str(),
                       e.error() != 0 ? std::strerror(e.error()) : "it cannot be opened",
                       kw::printableText(vx::displayName(path), 120).c_str());
      // The load failure becomes a TStartupError, whose text is shown as it stands. Exceptions of
      // other types leave the constructor as they are.
      throw TStartupError(text);
    }
    kw::logPrint("TData -> protocol list %s\n", path.c_str());
  }
  const bool havePictures = isFolder(folder + "/Image");
  // Missing resources do not stop construction; only the notice is kept for resourceNotice() and
  // logged.
  if (!haveList || !havePictures) {
    resourceNotice_ = missingFilesText(!haveList, !havePictures);
    kw::logPrint("TData -> %s\n", resourceNotice_.c_str());
  }
  counter_ = 0;
}

verdanix::TVerdanixRecord16* TData::NormalizeRecord(verdanix::TVxData* record) {
  // The class name decides: such a record is returned as it is, and its reference stays with the
  // caller.
  if (record->className() == "TVerdanixRecord16")
    return dynamic_cast<verdanix::TVerdanixRecord16*>(record);
  kw::TRef<verdanix::TVerdanixRecord16> converted(new verdanix::TVerdanixRecord16());
  // On a failed conversion the throw unwinds the TRef, which releases the new record.
  if (!converted->append(record)) kw::throwError("TData::NormalizeRecord -> can not convert %s",
                                                 record->className().c_str());
  converted->modified = record->modified;
  // detach passes the new record's reference to the caller, so the record outlives the TRef.
  return converted.detach();
}

TDataForm* TData::NewDataForm(verdanix::TVxData* record) {
  verdanix::TVerdanixRecord16* normal = NormalizeRecord(record);
  // A converted copy is released once the view holds it, so it goes with the view.
  kw::TRef<verdanix::TVerdanixRecord16> copy(normal != record ? normal : nullptr);
  auto* view = new TVerdanixForm16(nullptr, normal);
  // The counter grows only after the view was built, so captions run "Untitled - 1", "Untitled -
  // 2" and so on.
  ++counter_;
  view->setCaption("Untitled - " + std::to_string(counter_));
  return view;
}
