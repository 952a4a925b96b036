/*
 * Builds the export dialog by hand. It has a "How" box of four switches, a "What" box with one
 * check box per measurement name, and Ok and Cancel along the bottom. The constructor sizes the
 * switches to their captions and keeps the heights and minimum width that resizeEvent and
 * BuildItemBoxes use. The switches are read from and written to the settings store under one
 * section. Ok runs btOkClick, and the ModalResult it leaves decides whether the dialog accepts,
 * rejects or stays open.
 */
#include "wqExport16.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>

#include "items/kwTavoData.h"
#include "core/kwUtils.h"
#include "vxFaults.h"
#include "vxFit.h"
#include "vxIni.h"

namespace {
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";
// LoadSettings and SaveSettings share this section and these key names, so what one writes the
// other reads.
const char* const kSection = "Export10";

// The box is made a child of the parent widget, which owns it from then on.
QCheckBox* checkBox(QWidget* parent, const char* name, const char* caption) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(name);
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
  cbSelectOnly = checkBox(GroupBox1, "cbSelectOnly", "Selected Only");
  cbDescription = checkBox(GroupBox1, "cbDescription", "Description");
  cbSourceData = checkBox(GroupBox1, "cbSourceData", "Source Data");
  // LoadSettings at the end of the constructor sets all four switches again from the store.
  cbSourceData->setChecked(true);
  cbComputedValues = checkBox(GroupBox1, "cbComputedValues", "Computed Values");
  {
    // Two columns of switches, 140 pixels wide each, or what their captions need.
    int w = 140, h = 17;
    for (QCheckBox* b : {cbSelectOnly, cbDescription, cbSourceData, cbComputedValues}) {
      w = std::max(w, vx::fittedWidth(b, 140));
      h = std::max(h, vx::fittedHeight(b, 17));
    }
    // The second column starts at 170, or 30 past the widest switch. Captions 160 wide give w 160
    // and right 190. With h 17, the second row starts at 16 + 18 = 34.
    const int right = std::max(170, 10 + w + 20), second = 16 + std::max(18, h + 1);
    cbSelectOnly->setGeometry(10, 16, w, h);
    cbDescription->setGeometry(right, 16, w, h);
    cbSourceData->setGeometry(10, second, w, h);
    cbComputedValues->setGeometry(right, second, w, h);
    // With those sizes, howHeight_ = max(57, 34 + 17 + 6) = 57 and minWidth_ = max(338, 190 + 160
    // + 10) = 360.
    howHeight_ = std::max(57, second + h + 6);
    minWidth_ = std::max(338, right + w + 10);
  }
  boxID = new QGroupBox("What", this);
  boxID->setObjectName("boxID");
  btOk = new QPushButton("Ok", this);
  btOk->setObjectName("btOk");
  btOk->setDefault(true);
  btCancel = new QPushButton("Cancel", this);
  btCancel->setObjectName("btCancel");
  connect(btOk, &QPushButton::clicked, this, [this] {
    // ModalResult starts as ok, so a btOkClick that leaves it alone accepts the dialog.
    ModalResult = vx::mrOk;
    btOkClick();
    if (ModalResult == vx::mrOk)
      accept();
    else if (ModalResult != vx::mrNone)  // none: the dialog stays for the user's choice
      reject();
  });
  connect(btCancel, &QPushButton::clicked, this, [this] {
    ModalResult = vx::mrCancel;
    reject();
  });

  ExportDlg.title = "Export";
  ExportDlg.filter = "Export File (*.TXT)|*.txt";
  ExportDlg.defaultExt = "txt";

  // Only the fitted sizes count here; resizeEvent gives both buttons their places.
  vx::placeFitted(btOk, 16, 0, 89, 25);
  vx::placeFitted(btCancel, 0, 0, 89, 25);
  // The taller button sets the bottom strip that every layout leaves free.
  buttonsHeight_ = std::max(btOk->height(), btCancel->height());
  // 260 is the height before any item rows; BuildItemBoxes grows it.
  resize(minWidth_, 260);
  LoadSettings();
}

void TfmExport16::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  const int w = width(), h = height();
  GroupBox1->setGeometry(0, 0, w, howHeight_);
  // Buttons stand 8 above the bottom edge. At height 260 with 25-high buttons they are at y 227,
  // and the "What" box runs from 57 to 6 above them: height 164.
  const int buttonsTop = h - 8 - buttonsHeight_;
  // max(0, …) keeps the box height from going negative when the dialog is shorter than its fixed
  // parts.
  boxID->setGeometry(0, howHeight_, w, std::max(0, buttonsTop - 6 - howHeight_));
  btOk->move(16, buttonsTop);
  // Cancel is aligned 16 from the right edge, using its fitted width.
  btCancel->move(w - 16 - btCancel->width(), buttonsTop);
}

// A key missing from the store gives the default; only Source Data defaults to on.
void TfmExport16::LoadSettings() {
  vx::TRegIniFile reg(kProgramKey);
  cbSelectOnly->setChecked(reg.readBool(kSection, "SelectOnly", false));
  cbSourceData->setChecked(reg.readBool(kSection, "SourceData", true));
  cbComputedValues->setChecked(reg.readBool(kSection, "ComputedValues", false));
  cbDescription->setChecked(reg.readBool(kSection, "Description", false));
}

// btOkClick calls this inside a try, so an error thrown while storing is reported there.
void TfmExport16::SaveSettings() {
  vx::TRegIniFile reg(kProgramKey);
  reg.writeBool(kSection, "SelectOnly", cbSelectOnly->isChecked());
  reg.writeBool(kSection, "SourceData", cbSourceData->isChecked());
  reg.writeBool(kSection, "ComputedValues", cbComputedValues->isChecked());
  reg.writeBool(kSection, "Description", cbDescription->isChecked());
}

// New boxes join those already there and are numbered on from itemBoxes.size(). The layout below
// places every box, old and new.
void TfmExport16::BuildItemBoxes(const std::set<std::string>& names) {
  // Three to a row, 100 pixels wide 120 apart, or as wide as the longest name needs.
  int boxWidth = 100, boxHeight = 17;
  for (const std::string& name : names) {
    auto* box = new QCheckBox(vx::toQ(name), boxID);
    box->setObjectName(QString("cbItem%1").arg(itemBoxes.size()));
    box->setChecked(false);
    boxWidth = std::max(boxWidth, vx::fittedWidth(box, 100));
    boxHeight = std::max(boxHeight, vx::fittedHeight(box, 17));
    itemBoxes.push_back(box);
  }
  // Columns are 120 apart, or the widest name plus 20; rows are 20 apart, or the box height plus
  // 3. With seven default-size names, the seventh box stands at x 10, y 60.
  const int pitch = std::max(120, boxWidth + 20), rowPitch = std::max(20, boxHeight + 3);
  int lastRow = 0;
  for (size_t n = 0; n < itemBoxes.size(); ++n) {
    const int row = static_cast<int>(n / 3), column = static_cast<int>(n % 3);
    itemBoxes[n]->setGeometry(column * pitch + 10, row * rowPitch + 20, boxWidth, boxHeight);
    // The box is shown explicitly, since a child added to a widget already on screen stays hidden
    // until then.
    itemBoxes[n]->show();
    lastRow = row;
  }
  const int columns = std::min<int>(3, static_cast<int>(itemBoxes.size()));
  // The minimum width covers the columns in use: three default columns need 2 × 120 + 100 + 20 =
  // 360.
  minWidth_ = std::max(minWidth_, columns > 0 ? (columns - 1) * pitch + boxWidth + 20 : 0);
  // The form's own height for its rows, or what taller rows and texts need.
  const int rowsHeight = itemBoxes.empty() ? 0 : lastRow * rowPitch + 20 + boxHeight + 8;
  // Seven default boxes give rowsHeight = 2 × 20 + 20 + 17 + 8 = 85, so needed = 57 + 85 + 6 + 25
  // + 8 = 181.
  const int needed = howHeight_ + rowsHeight + 6 + buttonsHeight_ + 8;
  // Height is the larger of lastRow × 25 + 180 and what the rows need: 230 for three rows here.
  // With no boxes, lastRow is 0, so the rule gives 180.
  resize(std::max(width(), minWidth_), std::max(lastRow * 25 + 180, needed));
}

void TfmExport16::BuildItemBoxes(const std::vector<verdanix::TTavoDataset*>& datasets) {
  std::set<std::string> names;
  for (verdanix::TTavoDataset* dataset : datasets) {
    // Empty datasets offer no box, and repeated names become one box in the set.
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
  // An export of no measurement would write a file of headers only: nothing is written, and
  // the dialog stays open for a choice (or closes when there is nothing to choose).
  if (GetSelectedItems().empty()) {
    const bool none = itemBoxes.empty();
    // With no boxes at all the dialog is cancelled. With boxes but none ticked, none keeps it
    // open.
    ModalResult = none ? vx::mrCancel : vx::mrNone;
    vx::ui().messageBox(vx::TMsgKind::Warning,
                        none ? "There is no measurement to export: nothing was written."
                             : "No measurement is selected: nothing was written.\n"
                               "Tick the measurements to export under \"What\".",
                        vx::mbOK, this);
    return;
  }
  // Set before the save dialog, so a cancelled file choice or a "No" to replacing closes the
  // dialog as rejected.
  ModalResult = vx::mrCancel;
  vx::TFileDialog dialog = ExportDlg;
  dialog.initialDir = vx::dataFolder();
  if (!vx::ui().saveFile(dialog, this)) return;
  // The folder choice is remembered even when the user then declines to replace the file.
  vx::rememberDataFolder(dialog.fileName);
  if (QFileInfo::exists(vx::pathToQ(dialog.fileName))) {
    std::string question;
    kw::formatString(question, "%s \nalredy exist.\nDo you want to replace them ?",
                     kw::printableText(vx::displayName(dialog.fileName), 120).c_str());
    if (vx::ui().messageBox(vx::TMsgKind::Warning, question, vx::mbYes | vx::mbNo, this) != vx::mrYes)
      return;
  }
  // Only a confirmed name is stored, so a cancelled choice leaves ExportDlg.fileName as it was.
  ExportDlg.fileName = dialog.fileName;
  ModalResult = vx::mrOk;
  // The switches are only remembered for the next export: when they cannot be stored the
  // user is told and the export still runs with them.
  try {
    SaveSettings();
  } catch (const std::exception& e) {
    kw::logPrint("TfmExport16 -> settings not stored: %s\n", e.what());
    // The fixed first line is followed by faultText's words for the error.
    vx::ui().messageBox(vx::TMsgKind::Error, "The export's choices are not remembered.\n" + faultText(e), vx::mbOK,
                        this);
  }
}
