/*
 * Builds the "Unknown protocol" dialog: frameless and kept on top, with an Ok button that accepts
 * it and a Cancel button that rejects it. The global pointer to it starts null.
 */
#include "wqUnknProtocol.h"

#include <QHBoxLayout>
#include <QPushButton>

TfmUnknProtocol* fmUnknProtocol = nullptr;

TfmUnknProtocol::TfmUnknProtocol(QWidget* owner)
    : QDialog(owner, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("fmUnknProtocol");
  setWindowTitle("Unknown protocol");
  auto* layout = new QHBoxLayout(this);
  auto* ok = new QPushButton("Ok", this);
  ok->setObjectName("btOk");
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("btCancel");
  layout->addWidget(ok);
  layout->addWidget(cancel);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}
