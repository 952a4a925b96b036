#include "wqOnline11.h"

#include <QTimer>

#include <algorithm>

#include "core/kwUtils.h"
#include "vxFit.h"
#include "wqDevice.h"

std::atomic<int> TfmOnline11::pauseMs{2500};

namespace {

constexpr int kIdle = deviceIdle;
constexpr int kOnline = deviceOnline;

// The device module's state unless a hook stands in for it.
int deviceState() {
  if (onlineHooks().deviceState) return onlineHooks().deviceState();
  return Device ? Device->state() : kIdle;
}
void setDeviceState(int state) {
  if (onlineHooks().setDeviceState)
    onlineHooks().setDeviceState(state);
  else if (Device)
    Device->setState(state);
}
// The pause holds "online command running" against the watch's reports; its end shows the
// instrument as it is (busy while the protocol still runs).
void beginPause() {
  if (onlineHooks().setDeviceState || !Device) setDeviceState(kOnline);
  else Device->beginOnlinePause();
}
void endPauseState() {
  if (onlineHooks().setDeviceState || !Device) setDeviceState(kIdle);
  else Device->endOnlinePause();
}

}  // namespace

TfmOnline11::TfmOnline11(QWidget* owner)
    : QWidget(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint),
      btOJIP(new QPushButton("OJIP", this)),
      btOJIPR(new QPushButton("OJIP-R", this)),
      btOJIPB(new QPushButton("OJIP-B", this)) {
  setObjectName("fmOnline11");
  setWindowTitle("Online Control");
  setAttribute(Qt::WA_DeleteOnClose);  // closing frees the window
  btOJIP->setObjectName("btOJIP");
  btOJIPR->setObjectName("btOJIPR");
  btOJIPB->setObjectName("btOJIPB");
  // The form's places; a caption that needs more room in the font shown widens its button
  // and the window.
  vx::placeFitted(btOJIP, 16, 24, 121, 25);
  vx::placeFitted(btOJIPR, 16, 64, 121, 25);
  vx::placeFitted(btOJIPB, 16, 104, 121, 25);
  int right = 0;
  for (QPushButton* b : {btOJIP, btOJIPR, btOJIPB}) right = std::max(right, b->geometry().right());
  setFixedSize(std::max(150, right + 14), std::max(139, btOJIPB->geometry().bottom() + 11));
  connect(btOJIP, &QPushButton::clicked, this, [this] { btOJIPClick(); });
  connect(btOJIPR, &QPushButton::clicked, this, [this] { btOJIPRClick(); });
  connect(btOJIPB, &QPushButton::clicked, this, [this] { btOJIPBClick(); });
}

TfmOnline11::~TfmOnline11() {
  // A window closed during its pause leaves the device idle, not "online".
  if (pausing_) endPauseState();
}

void TfmOnline11::EnableControls(bool enabled) {
  enabled_ = enabled;
  showButtons();
}

void TfmOnline11::showButtons() {
  const bool on = enabled_ && !pausing_;
  btOJIP->setEnabled(on);
  btOJIPR->setEnabled(on);
  btOJIPB->setEnabled(on);
}

void TfmOnline11::startProtocol(char which) {
  // Only an idle instrument gets a start: a transfer or a running protocol must not see
  // "RP" in the middle of its traffic.
  if (pausing_ || !enabled_ || deviceState() != kIdle) return;
  if (!port || !port->isOpen()) return;
  const char command[4] = {'R', 'P', which, '\0'};
  port->lock();
  const int sent = port->send(command, 4);
  port->ulock();
  if (sent != 4) {
    kw::logPrint("TfmOnline11: RP%c was not sent\n", which);
    return;
  }
  pausing_ = true;
  showButtons();
  beginPause();
  QTimer::singleShot(pauseMs.load(), this, [this] { endPause(); });
}

void TfmOnline11::endPause() {
  pausing_ = false;
  endPauseState();
  showButtons();
}
