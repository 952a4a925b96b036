#include "wqGeneral.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "LmEdit.h"
#include "kwUtils.h"
#include "vxIni.h"
#include "vxUi.h"

TfmGeneral* fmGeneral = nullptr;

namespace {
const char* const kGeneralKey = "Software\\Ardeno\\Verdanix\\General";
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";

QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption, int x, int y, int w) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  box->setGeometry(x, y, w, 17);
  return box;
}

QGroupBox* groupBox(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(name);
  box->setGeometry(x, y, w, h);
  return box;
}
}  // namespace

TfmGeneral::TfmGeneral(QWidget* owner) : QDialog(owner) {
  setObjectName("fmGeneral");
  setWindowTitle("Settings");
  setFixedSize(267, 214);

  GroupBox1 = groupBox(this, "GroupBox1", "After Download", 8, 8, 121, 49);
  cbMemoryErase = checkBox(GroupBox1, "cbMemoryErase", "Memory Erase", 8, 20, 105);
  GroupBox2 = groupBox(this, "GroupBox2", "Comm Speed", 8, 64, 121, 97);
  cbSpeedUp = checkBox(GroupBox2, "cbSpeedUp", "Speed Up", 8, 20, 105);
  cbSpeedUp->setEnabled(false);
  Label1 = new QLabel("Timeout", GroupBox2);
  Label1->setObjectName("Label1");
  Label1->setGeometry(8, 44, 100, 16);
  IntEditTimeout = new TIntEdit(GroupBox2);
  IntEditTimeout->setObjectName("IntEditTimeout");
  IntEditTimeout->setGeometry(8, 62, 57, 21);
  IntEditTimeout->CheckRange = true;
  IntEditTimeout->SetMinValue(1);
  IntEditTimeout->SetMaxValue(20);
  IntEditTimeout->SetValue(1);
  GroupBox3 = groupBox(this, "GroupBox3", "Data", 138, 8, 121, 97);
  cbInverted = checkBox(GroupBox3, "cbInverted", "Inverted", 8, 20, 105);
  cbAddToOpened = checkBox(GroupBox3, "cbAddToOpened", "Add to opened", 8, 44, 105);
  cbVisibleGPS = checkBox(GroupBox3, "cbVisibleGPS", "GPS Visible", 8, 68, 105);
  GroupBox4 = groupBox(this, "GroupBox4", "Graph", 138, 112, 121, 49);
  cbSingleGraf = checkBox(GroupBox4, "cbSingleGraf", "Group", 8, 20, 105);
  GroupBox4->setVisible(false);

  btOk = new QPushButton("Ok   ", this);
  btOk->setObjectName("btOk");
  btOk->setGeometry(24, 176, 89, 25);
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  btCancel->setGeometry(154, 176, 89, 25);
  connect(btOk, &QPushButton::clicked, this, [this] {
    // Settings that cannot be stored (a settings folder that cannot be written) are reported
    // and the dialog stays open: the user can try again or cancel.
    try {
      btOkClick();
    } catch (const std::exception& e) {
      kw::logPrint("TfmGeneral -> settings not stored: %s\n", e.what());
      vx::ui().messageBox(vx::TMsgKind::Error, e.what(), vx::mbOK, this);
      return;
    }
    accept();
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  {
    vx::TRegIniFile general(kGeneralKey);
    cbMemoryErase->setChecked(general.readBool("AfterDownload", "MemoryErase", false));
    cbSpeedUp->setChecked(general.readBool("CommSpeed", "SpeedUp", false));
    cbInverted->setChecked(general.readBool("Data", "Inverted", false));
    cbAddToOpened->setChecked(general.readBool("Data", "AddToOpened", true));
    cbSingleGraf->setChecked(true);
    cbVisibleGPS->setChecked(general.readBool("GPS", "Visible", false));
  }
  {
    vx::TRegIniFile program(kProgramKey);
    IntEditTimeout->SetValue(program.readInteger("Config", "TimeOut", 1));
  }
  vx::setGeneralSettings(this);
}

TfmGeneral::~TfmGeneral() {
  if (&vx::generalSettings() == this) vx::setGeneralSettings(nullptr);
  if (fmGeneral == this) fmGeneral = nullptr;
}

void TfmGeneral::btOkClick() {
  {
    vx::TRegIniFile general(kGeneralKey);
    general.writeBool("AfterDownload", "MemoryErase", cbMemoryErase->isChecked());
    general.writeBool("CommSpeed", "SpeedUp", cbSpeedUp->isChecked());
    general.writeBool("Data", "Inverted", cbInverted->isChecked());
    general.writeBool("Data", "AddToOpened", cbAddToOpened->isChecked());
    general.writeBool("Graph", "Single", true);
    general.writeBool("GPS", "Visible", cbVisibleGPS->isChecked());
  }
  int timeout = IntEditTimeout->GetValue();
  {
    vx::TRegIniFile program(kProgramKey);
    program.writeInteger("Config", "TimeOut", timeout);
  }
  vx::storeReplyTimeout(timeout);
}

void TfmGeneral::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TfmGeneral::IsInverted() const { return cbInverted->isChecked(); }
bool TfmGeneral::IsAddToOpened() const { return cbAddToOpened->isChecked(); }
bool TfmGeneral::IsSingleGraph() const { return cbSingleGraf->isChecked(); }
bool TfmGeneral::IsMemoryErase() const { return cbMemoryErase->isChecked(); }
bool TfmGeneral::IsGPSVisible() const { return cbVisibleGPS->isChecked(); }
