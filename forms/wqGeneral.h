#pragma once
// The modal "Settings" dialog. Its controls are the running program's copy of the user's
// switches; OK writes them back to the settings store.
#include <QDialog>

#include "vxSettings.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class TIntEdit;

class TfmGeneral : public QDialog, public vx::TGeneralSettings {
  Q_OBJECT
public:
  explicit TfmGeneral(QWidget* owner = nullptr);
  ~TfmGeneral() override;

  QGroupBox* GroupBox1;
  QCheckBox* cbMemoryErase;
  QGroupBox* GroupBox2;
  QCheckBox* cbSpeedUp;
  QLabel* Label1;
  TIntEdit* IntEditTimeout;
  QPushButton* btOk;
  QPushButton* btCancel;
  QGroupBox* GroupBox3;
  QCheckBox* cbInverted;
  QCheckBox* cbAddToOpened;
  QCheckBox* cbVisibleGPS;
  QGroupBox* GroupBox4;
  QCheckBox* cbSingleGraf;

  bool IsInverted() const override;
  bool IsAddToOpened() const override;
  bool IsSingleGraph() const override;
  bool IsMemoryErase() const override;
  bool IsGPSVisible() const override;

public slots:
  void btOkClick();

protected:
  void keyPressEvent(QKeyEvent* event) override;
};

extern TfmGeneral* fmGeneral;
