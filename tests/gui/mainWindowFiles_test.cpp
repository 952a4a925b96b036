// The files the main window writes for other programs and where its file dialogs open: the
// exports are UTF-8 for a strict reader, data files keep their bytes, and the dialogs open
// in the last folder used or the user's documents, never the program's working folder.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CapturedLog.h"
#include "MainWindowFixture.h"
#include "StrictReaders.h"
#include "records/kwRecords.h"
#include "vxSamples.h"
#include "vxUi.h"
#include "wqExport16.h"
#include "wqVerdanixForm16.h"

namespace fs = std::filesystem;
using vxtest::readFile;

namespace {

const char kTyped[] = "Bl\xC3\xA4tter \xC5\x92 \xC3\xA9t\xC3\xA9";  // "Blätter Œ été", typed as UTF-8
const char kTypedCp1252[] = "Bl\xE4tter \x8C \xE9t\xE9";

class MainWindowFiles : public vxtest::MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    // A home of the test's own, whose documents folder is known.
    hadConfig = getenv("XDG_CONFIG_HOME") != nullptr;
    saved[0] = getenv("HOME") ? getenv("HOME") : "";
    saved[1] = hadConfig ? getenv("XDG_CONFIG_HOME") : "";
    setenv("HOME", dir.file("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.file("home/.config").c_str(), 1);
    fs::create_directories(dir.file("home/Documents"));
  }
  void TearDown() override {
    MainWindowFixture::TearDown();
    setenv("HOME", saved[0].c_str(), 1);
    if (!hadConfig) unsetenv("XDG_CONFIG_HOME");
    else setenv("XDG_CONFIG_HOME", saved[1].c_str(), 1);
  }
  // A page with a temperature, an N reading the record's table lacks (when asked for) and a
  // second temperature; the first description typed in the grid.
  TVerdanixForm16* openMeasurements(bool withBadN) {
    vxsamples::ImageWriter w;
    vxsamples::When t{2024, 5, 17, 10, 0, 0};
    w.time(t).sensor(48, 21.5f);
    if (withBadN) w.time(vxsamples::addSeconds(t, 60)).nitrogen(99, 0.5f);
    w.time(vxsamples::addSeconds(t, 120)).sensor(48, 22.0f);
    const auto& b = w.bytes();
    const int n = static_cast<int>(b.size());
    kw::TRef<verdanix::TVerdanixRecord16> record(
        new verdanix::TVerdanixRecord16(verdanix::TVxData::copyImage(b.data(), n), n, nullptr));
    auto* view = new TVerdanixForm16(nullptr, record.get());
    main->AddPage(view);
    main->resize(900, 600);
    main->show();
    QAbstractItemModel* model = view->Grid->model();
    QModelIndex description = model->index(3, 0);  // the first measurement's description
    view->Grid->setCurrentIndex(description);
    view->Grid->edit(description);
    auto* editor = view->Grid->viewport()->findChild<QLineEdit*>();
    EXPECT_NE(editor, nullptr);
    // Key by key, each carrying its character (as a keyboard layout with these letters sends).
    if (editor)
      for (QChar c : QString::fromUtf8(kTyped)) QTest::sendKeyEvent(QTest::Click, editor, Qt::Key_unknown, QString(c), Qt::NoModifier);
    EXPECT_EQ(record->description(0), kTypedCp1252) << (editor ? editor->text().toStdString() : "no editor");
    return view;
  }
  std::string documents() const { return dir.file("home/Documents"); }

  std::string saved[2];
  bool hadConfig = false;
};

}  // namespace

TEST_F(MainWindowFiles, JsonExportIsUtf8WithLowerCasedAsciiOnly) {
  openMeasurements(false);
  const std::string path = dir.file("field.json");
  ui.files = {path};
  main->meExportJSONClick();
  const std::string file = readFile(path);
  ASSERT_TRUE(vxtest::isStrictUtf8(file)) << file;
  EXPECT_NE(file.substr(0, 3), "\xEF\xBB\xBF");
  nlohmann::json doc = nlohmann::json::parse(file);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["type"], "temperature[\xC2\xB0" "c]");
  // ASCII capitals become small; the other letters stay as they were typed.
  EXPECT_EQ(doc[0]["description"], "bl\xC3\xA4tter \xC5\x92 \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(doc[1]["value"], 22.0);
  EXPECT_TRUE(ui.messages.empty()) << ui.messages[0].text;
}

TEST_F(MainWindowFiles, JsonExportLeavesOutAMeasurementThatCannotWriteItselfAndSaysSo) {
  vxtest::CapturedLog log;
  openMeasurements(true);
  const std::string path = dir.file("field.json");
  ui.files = {path};
  main->meExportJSONClick();
  nlohmann::json doc = nlohmann::json::parse(readFile(path));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[1]["time"], "10:02:00  17.5.2024");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Warning);
  EXPECT_EQ(ui.messages[0].text, "1 measurement could not be exported and was left out (see the log file).");
  EXPECT_NE(log.text().find("Unknown id for N-Table"), std::string::npos);
}

TEST_F(MainWindowFiles, TextExportIsUtf8AndTheDataFileKeepsItsBytes) {
  openMeasurements(false);
  const std::string txt = dir.file("field.txt");
  ui.modals = {[&](QDialog* d) {
    auto* dialog = qobject_cast<TfmExport16*>(d);
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return int(vx::mrCancel);
    for (QCheckBox* box : dialog->itemBoxes) box->setChecked(true);
    ui.files.push_back(txt);
    dialog->btOk->click();
    return int(vx::mrOk);
  }};
  main->meExportClick();
  const std::string file = readFile(txt);
  ASSERT_TRUE(vxtest::isStrictUtf8(file)) << file;
  auto lines = vxtest::readTabTable(file);
  ASSERT_EQ(lines.size(), 7u) << file;
  EXPECT_EQ(lines[4], (std::vector<std::string>{"index", "time", "id", "Temperature [\xC2\xB0" "C]", "description"}));
  EXPECT_EQ(lines[5][4], kTyped);

  const std::string dat = dir.file("field.dat");
  ui.files = {dat};
  main->meSaveClick();
  const std::string stored = readFile(dat);
  EXPECT_NE(stored.find(kTypedCp1252), std::string::npos);
  EXPECT_EQ(stored.find(kTyped), std::string::npos);
}

TEST_F(MainWindowFiles, DialogsOpenInTheLastFolderUsedElseTheDocuments) {
  ASSERT_EQ(vx::documentsFolder(), documents());
  const std::string demo = std::string(VX_SOURCE_DIR) + "/tests/fixtures/demo.dat";
  // A first start: the documents folder, not the working folder.
  ui.files = {demo};
  main->btOpenClick();
  ASSERT_EQ(main->pageCount(), 1);
  ASSERT_EQ(ui.fileDialogs.size(), 1u);
  EXPECT_EQ(ui.fileDialogs[0].initialDir, documents());
  // Save, Export to JSON and the text export open where the last file was chosen, and
  // each choice becomes the folder of the next dialog.
  const std::string fixtures = std::string(VX_SOURCE_DIR) + "/tests/fixtures/";
  const std::string a = dir.file("a"), b = dir.file("b");
  fs::create_directories(a);
  fs::create_directories(b);
  ui.files = {a + "/one.dat"};
  main->meSaveClick();
  EXPECT_EQ(ui.fileDialogs[1].initialDir, fixtures);
  ui.files = {b + "/two.json"};
  main->meExportJSONClick();
  EXPECT_EQ(ui.fileDialogs[2].initialDir, a + "/");
  ui.modals = {[&](QDialog* d) {
    auto* dialog = qobject_cast<TfmExport16*>(d);
    if (!dialog) return int(vx::mrCancel);
    dialog->itemBoxes.at(0)->setChecked(true);
    ui.files.push_back(a + "/three.txt");
    dialog->btOk->click();
    return int(vx::mrOk);
  }};
  main->meExportClick();
  ASSERT_EQ(ui.fileDialogs.size(), 4u);
  EXPECT_EQ(ui.fileDialogs[3].initialDir, b + "/");
  ui.files = {""};
  main->btOpenClick();
  EXPECT_EQ(ui.fileDialogs[4].initialDir, a + "/");
  // A remembered folder that is gone: the documents again.
  fs::remove_all(a);
  ui.files = {""};
  main->btOpenClick();
  EXPECT_EQ(ui.fileDialogs[5].initialDir, documents());
  // Without a documents folder, the home folder.
  fs::remove_all(documents());
  EXPECT_EQ(vx::documentsFolder(), dir.file("home"));
}
