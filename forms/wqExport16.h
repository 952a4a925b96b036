#pragma once
// The modal "Export Parameters" dialog of the text export: which measurement names to write,
// the four switches (kept in the settings between exports) and the file to write.
#include <QDialog>
#include <set>
#include <string>
#include <vector>

#include "vxUi.h"

class QCheckBox;
class QGroupBox;
class QPushButton;

namespace verdanix {
class TTavoDataset;
}

class TfmExport16 : public QDialog {
  Q_OBJECT
public:
  explicit TfmExport16(QWidget* owner = nullptr);

  void LoadSettings();
  void SaveSettings();
  // One unchecked box per distinct name of the non-empty measurements, three to a row, in
  // sorted order; the form grows with the rows.
  void BuildItemBoxes(const std::vector<verdanix::TTavoDataset*>& datasets);
  void BuildItemBoxes(const std::set<std::string>& names);
  // The captions (Windows-1252) of the checked item boxes.
  std::set<std::string> GetSelectedItems() const;
  bool IsSelectOnly() const;
  bool IsSourceData() const;
  bool IsComputedValues() const;
  bool IsDescription() const;
  // The file chosen by the last successful OK.
  const std::string& fileName() const { return ExportDlg.fileName; }

  // The result the dialog closes with (vx::mrOk or vx::mrCancel).
  int ModalResult = vx::mrNone;

  QGroupBox* GroupBox1;
  QCheckBox* cbSelectOnly;
  QCheckBox* cbDescription;
  QCheckBox* cbSourceData;
  QCheckBox* cbComputedValues;
  QGroupBox* boxID;
  QPushButton* btOk;
  QPushButton* btCancel;
  vx::TFileDialog ExportDlg;
  std::vector<QCheckBox*> itemBoxes;

public slots:
  void btOkClick();

protected:
  void resizeEvent(QResizeEvent* event) override;

private:
  int howHeight_ = 57;      // the "How" box, taller for a larger font
  int buttonsHeight_ = 25;  // the buttons' height
  int minWidth_ = 338;      // the width the captions need
};
