#pragma once
// The "Unknown protocol" dialog: made at start-up, kept on top, never shown.
#include <QDialog>

class TfmUnknProtocol : public QDialog {
  Q_OBJECT
public:
  explicit TfmUnknProtocol(QWidget* owner = nullptr);
};

extern TfmUnknProtocol* fmUnknProtocol;
