/*
 * Builds the Settings dialog in code, loads its switches and reply timeout from two settings keys,
 * and writes them back when OK is pressed. The dialog registers itself as the program's
 * general-settings source, so other code reads the live check boxes through the Is... getters
 * instead of the store. A snapshot of the controls is taken when the dialog is built, opened or
 * confirmed, and every way of cancelling puts that snapshot back, so edits that were not confirmed
 * do not stay in the boxes. The destructor unhooks the dialog from that registration and from the
 * global pointer.
 */
#include "wqGeneral.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <algorithm>

#include "LmEdit.h"
#include "core/kwUtils.h"
#include "vxFit.h"
#include "vxIni.h"
#include "vxFaults.h"
#include "vxUi.h"

// The instance the main window's Settings command shows; it is null until one is made, and the
// destructor resets it, so callers test it before use.
TfmGeneral* fmGeneral = nullptr;

namespace {
// General switches live under the first key; the reply timeout goes under the program key's Config
// section, the same key and section the main window uses for the firmware folder.
const char* const kGeneralKey = "Software\\Ardeno\\Verdanix\\General";
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";

// Each box is placed at the form's own coordinates, 17 pixels tall, through vx::placeFitted, which
// the constructor's comment says widens it when the caption needs more room.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption, int x, int y, int w) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  vx::placeFitted(box, x, y, w, 17);
  return box;
}

QGroupBox* groupBox(QWidget* parent, const char* name, const char* caption) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(name);
  return box;
}

// The next line of a group box: 24 pixels below the last one, or more for a taller font.
int below(const QWidget* above) { return above->y() + std::max(24, above->height() + 7); }
}  // namespace

TfmGeneral::TfmGeneral(QWidget* owner) : QDialog(owner) {
  setObjectName("fmGeneral");
  setWindowTitle("Settings");

  // The form's own places and sizes; a caption that needs more room in the font shown widens
  // its control, its group box and the dialog.
  GroupBox1 = groupBox(this, "GroupBox1", "After Download");
  cbMemoryErase = checkBox(GroupBox1, "cbMemoryErase", "Memory Erase", 8, 20, 105);
  GroupBox2 = groupBox(this, "GroupBox2", "Comm Speed");
  cbSpeedUp = checkBox(GroupBox2, "cbSpeedUp", "Speed Up", 8, 20, 105);
  cbSpeedUp->setEnabled(false);
  Label1 = new QLabel("Timeout", GroupBox2);
  Label1->setObjectName("Label1");
  vx::placeFitted(Label1, 8, 44, 100, 16);
  IntEditTimeout = new TIntEdit(GroupBox2);
  IntEditTimeout->setObjectName("IntEditTimeout");
  // The edit is placed 3 pixels under the label's bottom, so a label that grew for its font pushes
  // the edit down with it.
  IntEditTimeout->setGeometry(8, Label1->geometry().bottom() + 3, 57, vx::fittedHeight(IntEditTimeout, 21));
  // Range 1 to 20 with range checking on; 1 is only the value until the stored one is read below.
  IntEditTimeout->CheckRange = true;
  IntEditTimeout->SetMinValue(1);
  IntEditTimeout->SetMaxValue(20);
  IntEditTimeout->SetValue(1);
  vx::growAround(GroupBox1, 121, 49, 8, 8);
  vx::growAround(GroupBox2, 121, 97, 8, 14);
  // Both left boxes take the wider of the two widths so their edges line up; the second box starts
  // 8 pixels below the first.
  const int leftWidth = std::max(GroupBox1->width(), GroupBox2->width());
  GroupBox1->setGeometry(8, 8, leftWidth, GroupBox1->height());
  GroupBox2->setGeometry(8, GroupBox1->geometry().bottom() + 8, leftWidth, GroupBox2->height());

  // The right column starts 10 pixels past the left column, so a widened left column moves it
  // right.
  const int right = GroupBox1->geometry().right() + 10;
  GroupBox3 = groupBox(this, "GroupBox3", "Data");
  cbInverted = checkBox(GroupBox3, "cbInverted", "Inverted", 8, 20, 105);
  cbAddToOpened = checkBox(GroupBox3, "cbAddToOpened", "Add to opened", 8, below(cbInverted), 105);
  cbVisibleGPS = checkBox(GroupBox3, "cbVisibleGPS", "GPS Visible", 8, below(cbAddToOpened), 105);
  vx::growAround(GroupBox3, 121, 97, 8, 12);
  GroupBox3->move(right, 8);
  GroupBox4 = groupBox(this, "GroupBox4", "Graph");
  cbSingleGraf = checkBox(GroupBox4, "cbSingleGraf", "Group", 8, 20, 105);
  vx::growAround(GroupBox4, 121, 49, 8, 8);
  GroupBox4->move(right, GroupBox3->geometry().bottom() + 8);
  GroupBox4->setVisible(false);

  btOk = new QPushButton("Ok   ", this);
  btOk->setObjectName("btOk");
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  // The dialog is at least 267 wide, otherwise 9 pixels past the right column: a right edge of 250
  // gives 267, and one of 280 gives 289. The buttons sit at least at 176, otherwise 16 below the
  // lower column.
  const int width = std::max(267, GroupBox3->geometry().right() + 9);
  const int buttonTop = std::max(176, std::max(GroupBox2->geometry().bottom(), GroupBox3->geometry().bottom()) + 16);
  vx::placeFitted(btOk, 24, buttonTop, 89, 25);
  vx::placeFitted(btCancel, 0, buttonTop, 89, 25);
  // Cancel is right-aligned with the same 24-pixel margin that OK has on the left.
  btCancel->move(width - 24 - btCancel->width(), buttonTop);
  setFixedSize(width, std::max(214, std::max(btOk->geometry().bottom(), btCancel->geometry().bottom()) + 14));
  // OK stores first, then takes the snapshot, so a later Cancel returns to what was stored. The
  // dialog closes only after both steps.
  connect(btOk, &QPushButton::clicked, this, [this] {
    // Settings that cannot be stored (a settings folder that cannot be written) are reported
    // and the dialog stays open: the user can try again or cancel.
    try {
      btOkClick();
    } catch (const std::exception& e) {
      kw::logPrint("TfmGeneral -> settings not stored: %s\n", e.what());
      vx::ui().messageBox(vx::TMsgKind::Error, "The settings were not stored.\n" + faultText(e), vx::mbOK, this);
      return;
    }
    rememberShown();
    accept();
  });
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

  {
    vx::TRegIniFile general(kGeneralKey);
    // Missing entries give the defaults: only Add to opened starts checked, and the Group box is
    // set checked without reading the store.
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
  // The loaded values become the snapshot, so a Cancel before any OK returns to them. The dialog
  // is then registered as the settings source.
  rememberShown();
  vx::setGeneralSettings(this);
}

TfmGeneral::~TfmGeneral() {
  // The registration is cleared only while it still points at this dialog, so a source registered
  // later is left in place.
  if (&vx::generalSettings() == this) vx::setGeneralSettings(nullptr);
  if (fmGeneral == this) fmGeneral = nullptr;
}

// The switches are written first and the timeout second, each store open only inside its own
// block. Any exception from the store reaches the OK handler, and a failure in the second block
// comes after the first block was written.
void TfmGeneral::btOkClick() {
  {
    vx::TRegIniFile general(kGeneralKey);
    general.writeBool("AfterDownload", "MemoryErase", cbMemoryErase->isChecked());
    general.writeBool("CommSpeed", "SpeedUp", cbSpeedUp->isChecked());
    general.writeBool("Data", "Inverted", cbInverted->isChecked());
    general.writeBool("Data", "AddToOpened", cbAddToOpened->isChecked());
    // The Graph/Single entry is written as true whatever the hidden box shows.
    general.writeBool("Graph", "Single", true);
    general.writeBool("GPS", "Visible", cbVisibleGPS->isChecked());
  }
  int timeout = IntEditTimeout->GetValue();
  {
    vx::TRegIniFile program(kProgramKey);
    program.writeInteger("Config", "TimeOut", timeout);
  }
  // The value written to the store is also handed to vx::storeReplyTimeout.
  vx::storeReplyTimeout(timeout);
}

void TfmGeneral::rememberShown() {
  // The timeout is kept as the edit's text, so restoring it puts back exactly what was shown.
  shown_ = {cbMemoryErase->isChecked(), cbSpeedUp->isChecked(),   cbInverted->isChecked(),
            cbAddToOpened->isChecked(), cbVisibleGPS->isChecked(), cbSingleGraf->isChecked(),
            IntEditTimeout->text()};
}

void TfmGeneral::restoreShown() {
  cbMemoryErase->setChecked(shown_.memoryErase);
  cbSpeedUp->setChecked(shown_.speedUp);
  cbInverted->setChecked(shown_.inverted);
  cbAddToOpened->setChecked(shown_.addToOpened);
  cbVisibleGPS->setChecked(shown_.visibleGPS);
  cbSingleGraf->setChecked(shown_.singleGraf);
  IntEditTimeout->setText(shown_.timeout);
}

void TfmGeneral::showEvent(QShowEvent* event) {
  // Qt marks a show from the window system (such as restoring a minimized window) as spontaneous.
  // Only a show from the program takes a new snapshot, so edits made before minimizing are not
  // taken as confirmed.
  if (!event->spontaneous()) rememberShown();  // opened, not brought back from an icon
  QDialog::showEvent(event);
}

void TfmGeneral::reject() {
  restoreShown();
  QDialog::reject();
}

void TfmGeneral::keyPressEvent(QKeyEvent* event) {
  // Escape goes through this class's reject, so the controls are restored before the dialog
  // closes.
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

// The getters read the boxes themselves; after a cancel these show the last confirmed values
// again.
bool TfmGeneral::IsInverted() const { return cbInverted->isChecked(); }
bool TfmGeneral::IsAddToOpened() const { return cbAddToOpened->isChecked(); }
bool TfmGeneral::IsSingleGraph() const { return cbSingleGraf->isChecked(); }
bool TfmGeneral::IsMemoryErase() const { return cbMemoryErase->isChecked(); }
bool TfmGeneral::IsGPSVisible() const { return cbVisibleGPS->isChecked(); }
