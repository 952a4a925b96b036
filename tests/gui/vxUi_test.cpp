// The Qt message boxes and file dialogs behind the program's small interface.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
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
  EXPECT_EQ(vx::ui().messageBox(vx::TMsgKind::Warning, "?", vx::mbYes | vx::mbNo), vx::mrOk);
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
