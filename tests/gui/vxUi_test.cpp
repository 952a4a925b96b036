// The Qt message boxes and file dialogs behind the program's small interface.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "CapturedLog.h"
#include "vxUi.h"

namespace {

// Runs `act` on the modal window of type W as soon as it is up (once).
template <class W>
void whenModal(std::function<void(W*)> act) {
  auto* timer = new QTimer();
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(w);
    }
  });
  timer->start(10);
}

}  // namespace

TEST(QtMessageBox, TheDefaultNoAnswersEnterAndEscapeWithNo) {
  vx::TQtUi ui;
  const unsigned buttons = vx::mbYes | vx::mbNo | vx::mbDefaultNo;
  for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape)}) {
    bool sawDefault = false;
    whenModal<QMessageBox>([&](QMessageBox* box) {
      sawDefault = box->defaultButton() == box->button(QMessageBox::No) && box->button(QMessageBox::No);
      EXPECT_EQ(box->buttons().size(), 2);
      QTest::keyClick(box, Qt::Key(key));
    });
    EXPECT_EQ(ui.messageBox(vx::TMsgKind::Warning, "Erase all data in the instrument?", buttons, nullptr), vx::mrNo)
        << key;
    EXPECT_TRUE(sawDefault) << key;
  }
  whenModal<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  EXPECT_EQ(ui.messageBox(vx::TMsgKind::Warning, "Erase all data in the instrument?", buttons, nullptr), vx::mrYes);
  // Unscripted, a test's box gives the same default answer.
  vx::TScriptedUi scripted;
  EXPECT_EQ(vx::ui().messageBox(vx::TMsgKind::Warning, "?", buttons), vx::mrNo);
  EXPECT_EQ(vx::ui().messageBox(vx::TMsgKind::Warning, "?", vx::mbYes | vx::mbNo), vx::mrYes);
}

// Enter on the real box gives its default button, and a test's box that is not told what to
// answer gives that same answer: a test that leaves a box to its default sees what a user who
// presses Enter gets.
TEST(QtMessageBox, AnUnscriptedTestBoxAnswersAsEnterOnTheRealBox) {
  struct Case {
    unsigned buttons;
    int enter;
    QMessageBox::StandardButton shownDefault;
  };
  const Case cases[] = {
      {vx::mbOK, vx::mrOk, QMessageBox::Ok},
      {vx::mbOK | vx::mbStayOnTop, vx::mrOk, QMessageBox::Ok},
      {vx::mbOK | vx::mbCancel, vx::mrOk, QMessageBox::Ok},
      {vx::mbOK | vx::mbCancel | vx::mbDefaultCancel, vx::mrCancel, QMessageBox::Cancel},
      {vx::mbYes | vx::mbNo, vx::mrYes, QMessageBox::Yes},
      {vx::mbYes | vx::mbNo | vx::mbDefaultNo, vx::mrNo, QMessageBox::No},
      {vx::mbYes | vx::mbNo | vx::mbCancel, vx::mrYes, QMessageBox::Yes},
      {vx::mbYes | vx::mbNo | vx::mbCancel | vx::mbNoToAll, vx::mrYes, QMessageBox::Yes},
  };
  vx::TQtUi real;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "buttons 0x" << std::hex << c.buttons);
    QMessageBox::StandardButton shown = QMessageBox::NoButton;
    whenModal<QMessageBox>([&](QMessageBox* box) {
      if (QAbstractButton* d = box->defaultButton()) shown = box->standardButton(d);
      QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(real.messageBox(vx::TMsgKind::Warning, "?", c.buttons, nullptr), c.enter);
    EXPECT_EQ(shown, c.shownDefault);
    EXPECT_EQ(vx::defaultAnswer(c.buttons), c.enter);
    vx::TScriptedUi scripted;
    EXPECT_EQ(vx::ui().messageBox(vx::TMsgKind::Warning, "?", c.buttons), c.enter);
  }
  // Esc on a box that defaults to Cancel gives Cancel as well.
  whenModal<QMessageBox>([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
  EXPECT_EQ(real.messageBox(vx::TMsgKind::Warning, "All data will be lost",
                            vx::mbOK | vx::mbCancel | vx::mbDefaultCancel, nullptr),
            vx::mrCancel);
}

TEST(QtFileDialog, ADialogWithoutAFolderOfItsOwnOpensInTheDocuments) {
  vxtest::TempFolder dir;
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  const char* config = getenv("XDG_CONFIG_HOME");
  const std::string xdg = config ? config : "";
  setenv("HOME", dir.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", dir.file(".config").c_str(), 1);
  std::filesystem::create_directories(dir.file("Documents"));
  const QString documents = QDir(QString::fromStdString(dir.file("Documents"))).absolutePath();
  vx::TQtUi ui;
  // No folder, or a remembered one that is gone.
  for (const std::string& folder : {std::string(), dir.file("gone")}) {
    for (bool save : {false, true}) {
      QString shown;
      whenModal<QFileDialog>([&](QFileDialog* d) {
        shown = d->directory().absolutePath();
        d->reject();
      });
      vx::TFileDialog dialog{"", "binary file (*.bin)|*.bin", "bin", folder, ""};
      EXPECT_FALSE(save ? ui.saveFile(dialog, nullptr) : ui.openFile(dialog, nullptr));
      EXPECT_EQ(shown, documents) << save << " " << folder;
      EXPECT_NE(shown, QDir::currentPath());
    }
  }
  setenv("HOME", home.c_str(), 1);
  if (config) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

// Paths with letters beyond ASCII, in the folder and in the name, reach the program as the file
// system's own bytes: the file chosen is the file opened, and a new name is made as typed.
TEST(QtFileDialog, NamesBeyondAsciiAreTheFileSystemsOwn) {
  vxtest::TempFolder dir;
  const char* config = getenv("VERDANIX_CONFIG_HOME");
  const std::string configWas = config ? config : "";
  setenv("VERDANIX_CONFIG_HOME", dir.file("config").c_str(), 1);
  const std::string folder = dir.file("Bl\xC3\xA4tter \xC4\x9B");  // "Blätter ě" in UTF-8
  std::filesystem::create_directories(folder);
  const std::string existing = folder + "/M\xC4\x9B\xC5\x99\x65n\xC3\xAD.dat";  // "Měření.dat"
  { std::FILE* f = std::fopen(existing.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
  vx::TQtUi ui;
  QString shown;
  whenModal<QFileDialog>([&](QFileDialog* d) {
    shown = d->directory().absolutePath();
    d->selectFile(QString::fromUtf8(existing.c_str()));
    static_cast<QDialog*>(d)->accept();
  });
  vx::TFileDialog open{"", "data file (*.dat)|*.dat", "dat", folder, ""};
  ASSERT_TRUE(ui.openFile(open, nullptr));
  EXPECT_EQ(shown, QString::fromUtf8(folder.c_str()));
  EXPECT_EQ(open.fileName, existing);

  whenModal<QFileDialog>([&](QFileDialog* d) {
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    if (name) name->setText(QString::fromUtf8("J\xC3\xBCrgen"));
    static_cast<QDialog*>(d)->accept();
    if (d->isVisible()) d->reject();
  });
  vx::TFileDialog save{"Save", "data file (*.dat)|*.dat", "dat", folder, ""};
  ASSERT_TRUE(ui.saveFile(save, nullptr));
  EXPECT_EQ(save.fileName, folder + "/J\xC3\xBCrgen.dat");
  // The remembered folder is that folder again, and a name shown to the user reads as typed.
  vx::rememberDataFolder(save.fileName);
  EXPECT_EQ(vx::dataFolder(), folder + "/");
  EXPECT_EQ(vx::displayName(folder), dir.file("Bl\xE4tter ?"));
  if (config) setenv("VERDANIX_CONFIG_HOME", configWas.c_str(), 1);
  else unsetenv("VERDANIX_CONFIG_HOME");
}
