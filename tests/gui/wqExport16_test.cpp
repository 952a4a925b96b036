/*
 * Tests the export-parameters dialog TfmExport16: its default switches, switches read back from
 * the "Export10" settings section, the check boxes it builds from measurement names, and what OK
 * and Cancel do. Each test points VERDANIX_CONFIG_HOME at its own temporary folder, so every
 * setting read or written stays there. A scripted UI supplies the file names and answers for OK
 * and records each file dialog and message box shown. The tests require that the switches are
 * stored only once an export really starts.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "CapturedLog.h"
#include "TextFit.h"
#include "items/kwTavoData.h"
#include "vxIni.h"
#include "vxUi.h"
#include "wqExport16.h"

namespace {

// An item that only has a name.
class NamedItem : public verdanix::TTavoItem {
public:
  explicit NamedItem(std::string name) : name_(std::move(name)) {}
  void draw(kw::TCanvas*, kw::TRect&) override {}
  void evaluate(verdanix::TEvaluateEvent*) override {}
  std::string jsonPairs(verdanix::JSON&) override { return {}; }
  void fillValues(verdanix::TMapValues&) override {}
  // The only member with content; the dialog takes its box captions from what this returns.
  std::string getName() override { return name_; }

private:
  std::string name_;
};

class ExportDialog : public testing::Test {
protected:
  // The last argument 1 overwrites any value set before, so each test uses its own fresh settings
  // folder; TearDown removes it again.
  void SetUp() override { setenv("VERDANIX_CONFIG_HOME", folder.path().c_str(), 1); }
  void TearDown() override { unsetenv("VERDANIX_CONFIG_HOME"); }
  // The default "-" comes back when the key is absent, so a "-" means nothing was written to the
  // section.
  std::string stored(const char* name) {
    return vx::TRegIniFile("Software\\Ardeno\\Verdanix").readString("Export10", name, "-");
  }
  vxtest::TempFolder folder;
};

TEST_F(ExportDialog, FirstExportShowsSourceDataOnly) {
  TfmExport16 dialog;
  EXPECT_EQ(dialog.windowTitle(), "Export Parameters");
  EXPECT_FALSE(dialog.IsSelectOnly());
  EXPECT_TRUE(dialog.IsSourceData());
  EXPECT_FALSE(dialog.IsComputedValues());
  EXPECT_FALSE(dialog.IsDescription());
  EXPECT_EQ(dialog.size(), QSize(338, 260));
  for (const char* name : {"GroupBox1", "cbSelectOnly", "cbDescription", "cbSourceData",
                           "cbComputedValues", "boxID", "btOk", "btCancel"})
    EXPECT_NE(dialog.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(dialog.ExportDlg.title, "Export");
  EXPECT_EQ(dialog.ExportDlg.filter, "Export File (*.TXT)|*.txt");
  EXPECT_EQ(dialog.ExportDlg.defaultExt, "txt");
}

TEST_F(ExportDialog, SwitchesComeFromTheSettings) {
  vx::TRegIniFile reg("Software\\Ardeno\\Verdanix");
  reg.writeBool("Export10", "SelectOnly", true);
  reg.writeBool("Export10", "SourceData", false);
  reg.writeBool("Export10", "ComputedValues", true);
  reg.writeBool("Export10", "Description", true);
  TfmExport16 dialog;
  EXPECT_TRUE(dialog.IsSelectOnly());
  EXPECT_FALSE(dialog.IsSourceData());
  EXPECT_TRUE(dialog.IsComputedValues());
  EXPECT_TRUE(dialog.IsDescription());
}

TEST_F(ExportDialog, OneBoxPerNameThreeToARow) {
  std::vector<std::unique_ptr<verdanix::TTavoDataset>> owned;
  std::vector<std::unique_ptr<NamedItem>> items;
  verdanix::TDataList list;
  verdanix::TVerdanixTime t{};
  // The duplicate "B" and the empty name test the collapsing: a dataset without an item adds no
  // box, and both "B" datasets share one box, so six datasets give four boxes.
  for (const char* name : {"D", "B", "", "A", "B", "C"}) {
    owned.emplace_back(new verdanix::TTavoDataset(&t, nullptr));
    // Only named entries get an item; the dataset for "" is left empty.
    if (*name) {
      items.emplace_back(new NamedItem(name));
      owned.back()->add(items.back().get());
    }
    list.push_back(owned.back().get());
  }
  TfmExport16 dialog;
  dialog.BuildItemBoxes(list);
  // ASSERT rather than EXPECT, since the loop below indexes the first four boxes.
  ASSERT_EQ(dialog.itemBoxes.size(), 4u);
  const char* names[] = {"A", "B", "C", "D"};
  // Boxes sit in name order, 120 apart from x=10, three to a row; the fourth, "D", wraps to x=10
  // one row (20) lower.
  const QPoint at[] = {{10, 20}, {130, 20}, {250, 20}, {10, 40}};
  for (size_t i = 0; i < 4; ++i) {
    QCheckBox* box = dialog.itemBoxes[i];
    EXPECT_EQ(box->text(), names[i]);
    EXPECT_EQ(box->pos(), at[i]) << names[i];
    EXPECT_EQ(box->width(), 100);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(box->parentWidget(), dialog.boxID);
  }
  // The second row of boxes makes the form 25 taller than the 180 of an empty one.
  EXPECT_EQ(dialog.height(), 205);
  dialog.itemBoxes[1]->setChecked(true);
  dialog.itemBoxes[3]->setChecked(true);
  EXPECT_EQ(dialog.GetSelectedItems(), (std::set<std::string>{"B", "D"}));
  // Leaves the datasets with no pointers to the NamedItems; `items` is declared after `owned`, so
  // it is destroyed first.
  for (auto& d : owned) d->items.clear();
}

TEST_F(ExportDialog, NoNamesLeaveTheSmallestForm) {
  TfmExport16 dialog;
  dialog.BuildItemBoxes(std::set<std::string>{});
  EXPECT_TRUE(dialog.itemBoxes.empty());
  EXPECT_EQ(dialog.height(), 180);
  EXPECT_TRUE(dialog.GetSelectedItems().empty());
}

TEST_F(ExportDialog, OkStoresTheSwitchesOnlyWhenAnExportReallyStarts) {
  const std::string existing = folder.file("old.txt");
  std::ofstream(existing) << "x";
  struct Case {
    const char* what;
    std::string file;   // empty: the file dialog is cancelled
    int answer;         // to the replace question
    int result;
    bool asked;
  };
  // The answer is used only where a replace question is asked; vx::mrNone marks the cases with no
  // question.
  const Case cases[] = {
      {"file dialog cancelled", "", vx::mrNone, vx::mrCancel, false},
      {"replace declined", existing, vx::mrNo, vx::mrCancel, true},
      {"replace confirmed", existing, vx::mrYes, vx::mrOk, true},
      {"new file", folder.file("new.txt"), vx::mrNone, vx::mrOk, false},
  };
  for (const Case& c : cases) {
    // Cleared on every pass, so a "-" read later shows that this pass, not an earlier one, wrote
    // nothing.
    vx::TRegIniFile("Software\\Ardeno\\Verdanix").eraseSection("Export10");
    vx::TScriptedUi ui;
    ui.files.push_back(c.file);
    ui.answers.push_back(c.answer);
    TfmExport16 dialog;
    dialog.BuildItemBoxes(std::set<std::string>{"Fo"});
    dialog.itemBoxes[0]->setChecked(true);
    dialog.cbComputedValues->setChecked(true);
    dialog.btOk->click();
    EXPECT_EQ(dialog.ModalResult, c.result) << c.what;
    // The modal result and Qt's result must agree: only mrOk counts as Accepted.
    EXPECT_EQ(dialog.result(), c.result == vx::mrOk ? QDialog::Accepted : QDialog::Rejected) << c.what;
    ASSERT_EQ(ui.fileDialogs.size(), 1u) << c.what;
    EXPECT_EQ(ui.fileDialogs[0].title, "Export");
    ASSERT_EQ(ui.messages.size(), c.asked ? 1u : 0u) << c.what;
    if (c.asked) {
      // The text is compared exactly, spelling included, with the file name first.
      EXPECT_EQ(ui.messages[0].text, existing + " \nalredy exist.\nDo you want to replace them ?");
      EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
      EXPECT_EQ(ui.messages[0].buttons, unsigned(vx::mbYes | vx::mbNo));
    }
    if (c.result == vx::mrOk) {
      EXPECT_EQ(dialog.fileName(), c.file);
      // Expected values: SelectOnly stays at its default 0, SourceData at its default 1,
      // ComputedValues is 1 because it was ticked, and Description stays 0.
      EXPECT_EQ(stored("SelectOnly"), "0");
      EXPECT_EQ(stored("SourceData"), "1");
      EXPECT_EQ(stored("ComputedValues"), "1");
      EXPECT_EQ(stored("Description"), "0");
    } else {
      EXPECT_EQ(stored("ComputedValues"), "-") << c.what;
    }
  }
}

// OK with no measurement ticked writes nothing: it says so before any file is asked for,
// and the dialog stays open for a choice, or closes when there is nothing to choose.
TEST_F(ExportDialog, OkWithNothingTickedSaysSoAndAsksForNoFile) {
  // With names the dialog stays open so a box can still be ticked; with no names there is nothing
  // to choose, so it closes.
  struct Case {
    const char* what;
    std::set<std::string> names;
    const char* text;
    bool staysOpen;
  } cases[] = {
      {"boxes, none ticked", {"Fo", "PRI"},
       "No measurement is selected: nothing was written.\nTick the measurements to export under \"What\".", true},
      {"no measurement at all", {}, "There is no measurement to export: nothing was written.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vx::TRegIniFile("Software\\Ardeno\\Verdanix").eraseSection("Export10");
    vx::TScriptedUi ui;
    ui.files.push_back(folder.file("out.txt"));
    TfmExport16 dialog;
    dialog.BuildItemBoxes(c.names);
    dialog.cbComputedValues->setChecked(true);
    // Shown non-modally so that isVisible can tell whether OK closed it.
    dialog.open();
    ASSERT_TRUE(dialog.isVisible());
    dialog.btOk->click();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
    EXPECT_EQ(ui.messages[0].text, c.text);
    EXPECT_TRUE(ui.fileDialogs.empty());
    EXPECT_NE(dialog.ModalResult, vx::mrOk);
    EXPECT_EQ(dialog.isVisible(), c.staysOpen);
    EXPECT_EQ(stored("ComputedValues"), "-");
    if (c.staysOpen) {
      // A tick and OK again: now the file is asked for and the export starts.
      dialog.itemBoxes[1]->setChecked(true);
      dialog.btOk->click();
      EXPECT_EQ(ui.fileDialogs.size(), 1u);
      EXPECT_EQ(dialog.ModalResult, vx::mrOk);
      EXPECT_FALSE(dialog.isVisible());
    }
    // Closes the dialog of a case that stayed open before the next pass.
    dialog.close();
  }
}

TEST_F(ExportDialog, CancelClosesWithoutStoring) {
  vx::TScriptedUi ui;
  TfmExport16 dialog;
  dialog.btCancel->click();
  EXPECT_EQ(dialog.ModalResult, vx::mrCancel);
  EXPECT_TRUE(ui.fileDialogs.empty());
  EXPECT_EQ(stored("SourceData"), "-");
}

// A settings folder that cannot be written (its path is a plain file) does not end the
// export: the user is told, and the dialog closes with the chosen file.
TEST_F(ExportDialog, SwitchesThatCannotBeStoredAreReportedAndTheExportGoesOn) {
  const std::string blocker = folder.file("not-a-folder");
  std::ofstream(blocker) << "x";
  // Overrides the folder set in SetUp with a plain file, so the ini path below it cannot be
  // created.
  setenv("VERDANIX_CONFIG_HOME", blocker.c_str(), 1);
  vx::TScriptedUi ui;
  ui.files.push_back(folder.file("out.txt"));
  TfmExport16 dialog;
  dialog.BuildItemBoxes(std::set<std::string>{"Fo"});
  dialog.itemBoxes[0]->setChecked(true);
  dialog.btOk->click();
  EXPECT_EQ(dialog.ModalResult, vx::mrOk);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.fileName(), folder.file("out.txt"));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
  const std::string& text = ui.messages[0].text;
  // rfind from position 0 checks only the start of the message; more text may follow the system's
  // reason.
  EXPECT_EQ(text.rfind("The export's choices are not remembered.\nCould not write \"" + blocker +
                           "/Ardeno/Verdanix.ini\": Not a directory.", 0),
            0u)
      << text;
  // The internal class name must not reach the user's message.
  EXPECT_EQ(text.find("TRegIniFile"), std::string::npos) << text;
}

// Long names (a unit with its degree sign) and the switches fit their boxes at the default
// font and at 125% of it; the rows stay three to a row and apart.
TEST_F(ExportDialog, TextFitOfLongNamesAndTheSwitches) {
  const std::set<std::string> names = {"Sample Temperature [\xB0" "C]", "Field trial 2024 plot", "Fv/Fm",
                                       "PAR ratio", "NDVI"};
  for (double factor : {1.0, 1.25}) {
    // The font scaling holds for this pass only, so each dialog is built at its own factor.
    vxtest::ScaledFont font(factor);
    TfmExport16 dialog;
    dialog.BuildItemBoxes(names);
    ASSERT_EQ(dialog.itemBoxes.size(), 5u);
    const auto misfits = vxtest::textMisfits(&dialog);
    EXPECT_TRUE(misfits.empty()) << "font x" << factor << vxtest::joined(misfits);
    // Boxes 0 to 2 form one row: each one's right edge lies left of the next one's x.
    for (size_t i = 1; i < 3; ++i)
      EXPECT_LT(dialog.itemBoxes[i - 1]->geometry().right(), dialog.itemBoxes[i]->x()) << i;
    // The fourth box starts a new row at the first column, below the first row's bottom.
    EXPECT_EQ(dialog.itemBoxes[3]->x(), dialog.itemBoxes[0]->x());
    EXPECT_GT(dialog.itemBoxes[3]->y(), dialog.itemBoxes[0]->geometry().bottom());
    // The width may grow for longer text but never falls below the default 338.
    EXPECT_GE(dialog.width(), 338);
  }
}

}  // namespace
