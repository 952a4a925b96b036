#pragma once
// The online window of generation-11 instruments: three buttons that start the instrument's
// measuring protocols.
#include <QPushButton>
#include <QWidget>
#include <atomic>

#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "vxOnlineControls.h"

class TfmOnline11 : public QWidget, public verdanix::TOnlineWindow, public TOnlineControls {
  Q_OBJECT
public:
  explicit TfmOnline11(QWidget* owner = nullptr);
  ~TfmOnline11() override;

  QPushButton* btOJIP;
  QPushButton* btOJIPR;
  QPushButton* btOJIPB;
  verdanix::TSerial* port = nullptr;

  void btOJIPClick() { startProtocol('0'); }
  void btOJIPRClick() { startProtocol('1'); }
  void btOJIPBClick() { startProtocol('2'); }

  // The buttons follow the main window's other instrument commands.
  void EnableControls(bool enabled) override;
  void Dock() override {}
  // True while the instrument runs a protocol the window started.
  bool pausing() const { return pausing_; }

  // How long the device shows "online command running" after a start (2500 ms; tests
  // shorten it).
  static std::atomic<int> pauseMs;

private:
  bool enabled_ = true;
  bool pausing_ = false;
  void startProtocol(char which);
  void endPause();
  void showButtons();
};
