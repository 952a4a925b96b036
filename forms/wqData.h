#pragma once
// The data module: loads the protocol list at start-up, brings every record to the newest
// record class and makes the record views.
#include <QObject>
#include <chrono>
#include <functional>
#include <string>

#include "vxLog.h"

class TDataForm;

namespace verdanix {
class TVxData;
class TVerdanixRecord16;
}  // namespace verdanix

// A failure at start-up told in words (the paths in it already made printable): shown as it
// stands.
class TStartupError : public kw::Exception {
public:
  using kw::Exception::Exception;
};

class TData : public QObject {
  Q_OBJECT
public:
  // Loads "config/protocols.xml" of the resource folder into the process-wide protocol list
  // when the file exists; a failed load leaves the constructor as an exception (a file that
  // cannot be read is named in words, with the system's reason).
  explicit TData(QObject* owner = nullptr);

  // What start-up tells the user when the protocol list or the pictures were not found: what
  // is missing, what that means and the folders looked in. Empty when both were found.
  const std::string& resourceNotice() const { return resourceNotice_; }

  // The record itself when it is a TVerdanixRecord16, else a new TVerdanixRecord16 with the
  // record merged in and its modified flag; the caller then owns the new record's reference.
  static verdanix::TVerdanixRecord16* NormalizeRecord(verdanix::TVxData* record);
  // A view of the record, captioned "Untitled - " and the count of views made. The caller
  // keeps its own reference on the record it passed; a parse error throws and makes no view.
  TDataForm* NewDataForm(verdanix::TVxData* record);

  int counter() const { return counter_; }

private:
  int counter_ = 0;
  std::string resourceNotice_;
};

extern TData* Data;

// Progress of a long piece of work on the main thread (loading, merging or opening a record).
// Once the outermost work has taken about half a second the sink is told the progress of the
// steps (every 50 ms at most): it shows a busy cursor and the gauge and lets the window
// repaint. When the outermost work ends, the sink is told -1 and the showing ends.
class TWorkProgress {
public:
  // percent 0 to 100 while it shows, -1 when the work is done.
  using Sink = std::function<void(int percent)>;
  TWorkProgress();
  ~TWorkProgress();
  TWorkProgress(const TWorkProgress&) = delete;
  TWorkProgress& operator=(const TWorkProgress&) = delete;

  // The work has done `done` of `total`; cheap enough to call for every step.
  void step(long long done, long long total);

  // The main window's sink (an empty one: nothing is shown).
  static void setSink(Sink sink);
  // How long a work runs before it shows (tests make it 0).
  static void setDelay(std::chrono::milliseconds delay);
};
