#include "wqExport16.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

#include "kwTavoData.h"
#include "kwUtils.h"
#include "vxIni.h"

namespace {
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";
const char* const kSection = "Export10";

QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption, int x, int y) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
  box->setGeometry(x, y, 140, 17);
  return box;
}
}  // namespace

TfmExport16::TfmExport16(QWidget* owner) : QDialog(owner) {
  setObjectName("fmExport16");
  setWindowTitle("Export Parameters");
  setFont(QFont("Tahoma"));
  setSizeGripEnabled(false);

  GroupBox1 = new QGroupBox("How", this);
  GroupBox1->setObjectName("GroupBox1");
  cbSelectOnly = checkBox(GroupBox1, "cbSelectOnly", "Selected Only", 10, 16);
  cbDescription = checkBox(GroupBox1, "cbDescription", "Description", 170, 16);
  cbSourceData = checkBox(GroupBox1, "cbSourceData", "Source Data", 10, 34);
  cbSourceData->setChecked(true);
  cbComputedValues = checkBox(GroupBox1, "cbComputedValues", "Computed Values", 170, 34);
  boxID = new QGroupBox("What", this);
  boxID->setObjectName("boxID");
  btOk = new QPushButton("Ok", this);
  btOk->setObjectName("btOk");
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  connect(btOk, &QPushButton::clicked, this, [this] {
    ModalResult = vx::mrOk;
    btOkClick();
    if (ModalResult == vx::mrOk)
      accept();
    else
      reject();
  });
  connect(btCancel, &QPushButton::clicked, this, [this] {
    ModalResult = vx::mrCancel;
    reject();
  });

  ExportDlg.title = "Export";
  ExportDlg.filter = "Export File (*.TXT)|*.txt";
  ExportDlg.defaultExt = "txt";

  resize(338, 260);
  LoadSettings();
}

void TfmExport16::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const int w = width(), h = height();
  GroupBox1->setGeometry(0, 0, w, 57);
  boxID->setGeometry(0, 57, w, std::max(0, h - 57 - 39));
  btOk->setGeometry(16, h - 33, 89, 25);
  btCancel->setGeometry(w - 16 - 89, h - 33, 89, 25);
}

void TfmExport16::LoadSettings() {
  vx::TRegIniFile reg(kProgramKey);
  cbSelectOnly->setChecked(reg.readBool(kSection, "SelectOnly", false));
  cbSourceData->setChecked(reg.readBool(kSection, "SourceData", true));
  cbComputedValues->setChecked(reg.readBool(kSection, "ComputedValues", false));
  cbDescription->setChecked(reg.readBool(kSection, "Description", false));
}

void TfmExport16::SaveSettings() {
  vx::TRegIniFile reg(kProgramKey);
  reg.writeBool(kSection, "SelectOnly", cbSelectOnly->isChecked());
  reg.writeBool(kSection, "SourceData", cbSourceData->isChecked());
  reg.writeBool(kSection, "ComputedValues", cbComputedValues->isChecked());
  reg.writeBool(kSection, "Description", cbDescription->isChecked());
}

void TfmExport16::BuildItemBoxes(const std::set<std::string>& names) {
  int n = 0, lastRow = 0;
  for (const std::string& name : names) {
    const int row = n / 3, column = n % 3;
    auto* box = new QCheckBox(vx::toQ(name), boxID);
    box->setObjectName(QString("cbItem%1").arg(n));
    box->setGeometry(column * 120 + 10, row * 20 + 20, 100, 17);
    box->setChecked(false);
    box->show();
    itemBoxes.push_back(box);
    lastRow = row;
    ++n;
  }
  resize(width(), lastRow * 25 + 180);
}

void TfmExport16::BuildItemBoxes(const std::vector<verdanix::TTavoDataset*>& datasets) {
  std::set<std::string> names;
  for (verdanix::TTavoDataset* dataset : datasets) {
    if (dataset->isEmpty()) continue;
    try {
      names.insert(dataset->getName());
    } catch (const std::exception& e) {
      // A measurement without a name (an N reading the table does not know) offers no box.
      kw::logPrint("TfmExport16::BuildItemBoxes -> %s\n", e.what());
    }
  }
  BuildItemBoxes(names);
}

std::set<std::string> TfmExport16::GetSelectedItems() const {
  std::set<std::string> names;
  for (QCheckBox* box : itemBoxes)
    if (box->isChecked()) names.insert(vx::fromQ(box->text()));
  return names;
}

bool TfmExport16::IsSelectOnly() const { return cbSelectOnly->isChecked(); }
bool TfmExport16::IsSourceData() const { return cbSourceData->isChecked(); }
bool TfmExport16::IsComputedValues() const { return cbComputedValues->isChecked(); }
bool TfmExport16::IsDescription() const { return cbDescription->isChecked(); }

void TfmExport16::btOkClick() {
  ModalResult = vx::mrCancel;
  vx::TFileDialog dialog = ExportDlg;
  dialog.initialDir = vx::dataFolder();
  if (!vx::ui().saveFile(dialog, this)) return;
  vx::rememberDataFolder(dialog.fileName);
  if (QFileInfo::exists(vx::toQ(dialog.fileName))) {
    std::string question;
    kw::formatString(question, "%s \nalredy exist.\nDo you want to replace them ?",
                     dialog.fileName.c_str());
    if (vx::ui().messageBox(vx::TMsgKind::Warning, question, vx::mbYes | vx::mbNo, this) != vx::mrYes)
      return;
  }
  ExportDlg.fileName = dialog.fileName;
  ModalResult = vx::mrOk;
  // The switches are only remembered for the next export: when they cannot be stored the
  // user is told and the export still runs with them.
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    kw::logPrint("TfmExport16 -> settings not stored: %s\n", e.what());
    vx::ui().messageBox(vx::TMsgKind::Error, e.what(), vx::mbOK, this);
  }
}
