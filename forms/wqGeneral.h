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
  // Cancel, Esc and the window's close button: every control goes back to what it showed
  // when the dialog opened, so the program keeps the confirmed settings.
  void reject() override;

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  // The controls as last confirmed (made, opened or stored with OK).
  struct TShown {
    bool memoryErase, speedUp, inverted, addToOpened, visibleGPS, singleGraf;
    QString timeout;
  } shown_{};
  void rememberShown();
  void restoreShown();
};

extern TfmGeneral* fmGeneral;
