// Verdanix: start-up, the message loop and shut-down.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/kwUtils.h"
#include "link/kwVxDevice.h"
#include "vxApplication.h"
#include "vxBeep.h"
#include "vxQtPump.h"
#include "vxSettings.h"
#include "vxUi.h"
#include "wqAbout.h"
#include "wqData.h"
#include "wqDevice.h"
#include "wqGeneral.h"
#include "vxOnlineControls.h"
#include "wqMain.h"
#include "wqUnknProtocol.h"

namespace {

bool haveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

// The message may carry bytes of the protocol list or a formula file: shown escaped and
// bounded (the log has it whole).
void showStartupError(const char* message) {
  kw::logPrint("%s\n", message);
  vx::ui().messageBox(vx::TMsgKind::Error, kw::printableText(message, 400), vx::mbOK);
}

}  // namespace

int main(int argc, char** argv) {
  if (!haveDisplay()) {
    std::fprintf(stderr, "Verdanix: no display (DISPLAY or WAYLAND_DISPLAY is not set).\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Verdanix");
  vx::QtPump pump;
  vx::setBeepHook([](unsigned) { QApplication::beep(); });
  vx::setReplyTimeoutSink([](int seconds) { verdanix::replyTimeout = seconds; });

  bool initialised = false;
  try {
    initApplication();
    initialised = true;
    fmMain = new TfmMain();
    Device = new TDevice();
    Data = new TData();
    fmAbout = new TfmAbout(fmMain);
    fmGeneral = new TfmGeneral(fmMain);
    fmUnknProtocol = new TfmUnknProtocol(fmMain);
    installOnlineWindows({[] { return static_cast<QWidget*>(fmMain); }, {}, {}});
    fmMain->AttachDevice();
    fmMain->show();
    if (!Data->resourceNotice().empty())
      vx::ui().messageBox(vx::TMsgKind::Warning, Data->resourceNotice(), vx::mbOK, fmMain);
    QApplication::exec();
  } catch (const TStartupError& e) {
    kw::logPrint("%s\n", e.what());
    vx::ui().messageBox(vx::TMsgKind::Error, e.what(), vx::mbOK);
  } catch (const std::exception& e) {
    showStartupError(e.what());
  } catch (...) {
    showStartupError("");
  }
  // The last made goes first: the online window (it uses the device's port) and the main
  // window's pages, the dialogs, the data module, the device module, then the main window.
  delete fmUnknProtocol;
  fmUnknProtocol = nullptr;
  delete fmGeneral;
  delete fmAbout;
  fmAbout = nullptr;
  if (fmMain) {
    fmMain->closeOnlineForm();
    fmMain->closeAllPages();
  }
  delete Data;
  Data = nullptr;
  delete Device;
  Device = nullptr;
  delete fmMain;
  if (initialised) doneApplication();
  return 0;
}
