#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

#include "LmEdit.h"
#include "TextFit.h"
#include "vxIni.h"
#include "vxUi.h"
#include "wqGeneral.h"

namespace {

class SettingsDialog : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    setenv("VERDANIX_CONFIG_HOME", dir.path().toUtf8().constData(), 1);
    vx::setReplyTimeoutSink([this](int s) { stored = s; });
  }
  void TearDown() override {
    vx::setReplyTimeoutSink(nullptr);
    unsetenv("VERDANIX_CONFIG_HOME");
  }
  QString generalFile() const { return dir.path() + "/Ardeno/Verdanix/General.ini"; }
  QString programFile() const { return dir.path() + "/Ardeno/Verdanix.ini"; }
  QTemporaryDir dir;
  int stored = -1;
};

TEST_F(SettingsDialog, FirstStartShowsDefaultsAndCreatesBothKeys) {
  TfmGeneral dlg;
  EXPECT_FALSE(dlg.cbMemoryErase->isChecked());
  EXPECT_FALSE(dlg.cbSpeedUp->isChecked());
  EXPECT_FALSE(dlg.cbSpeedUp->isEnabled());
  EXPECT_FALSE(dlg.cbInverted->isChecked());
  EXPECT_TRUE(dlg.cbAddToOpened->isChecked());
  EXPECT_FALSE(dlg.cbVisibleGPS->isChecked());
  EXPECT_TRUE(dlg.IsSingleGraph());
  EXPECT_EQ(dlg.IntEditTimeout->text(), "1");
  EXPECT_TRUE(QFile::exists(generalFile()));
  EXPECT_TRUE(QFile::exists(programFile()));
  EXPECT_EQ(&vx::generalSettings(), static_cast<vx::TGeneralSettings*>(&dlg));
  EXPECT_EQ(stored, -1);  // creation does not touch the reply time-out
}

TEST_F(SettingsDialog, StoredTimeoutIsClampedOrDefaulted) {
  struct Case { const char* stored; const char* shown; };
  for (const Case c : {Case{"abc", "1"}, Case{"25", "20"}, Case{"0", "1"}, Case{"7", "7"}}) {
    vx::TRegIniFile("Software\\Ardeno\\Verdanix").writeString("Config", "TimeOut", c.stored);
    TfmGeneral dlg;
    EXPECT_EQ(dlg.IntEditTimeout->text(), c.shown) << c.stored;
  }
}

TEST_F(SettingsDialog, OkWritesAllSevenValuesAndHandsOverTheTimeout) {
  vx::TRegIniFile("Software\\Ardeno\\Verdanix").writeString("Config", "TimeOut", "25");
  TfmGeneral dlg;
  dlg.cbInverted->setChecked(true);
  dlg.IntEditTimeout->setText("0");
  dlg.btOk->click();
  vx::TRegIniFile general("Software\\Ardeno\\Verdanix\\General");
  EXPECT_EQ(general.readString("AfterDownload", "MemoryErase", "?"), "0");
  EXPECT_EQ(general.readString("CommSpeed", "SpeedUp", "?"), "0");
  EXPECT_EQ(general.readString("Data", "Inverted", "?"), "1");
  EXPECT_EQ(general.readString("Data", "AddToOpened", "?"), "1");
  EXPECT_EQ(general.readString("Graph", "Single", "?"), "1");
  EXPECT_EQ(general.readString("GPS", "Visible", "?"), "0");
  EXPECT_EQ(vx::TRegIniFile("Software\\Ardeno\\Verdanix").readString("Config", "TimeOut", "?"), "1");
  EXPECT_EQ(stored, 1);
}

// A cancelled change does not take effect: Cancel, Esc and the window's close button put
// every control back to what it showed when the dialog opened, so the rest of the program
// reads the confirmed settings, and nothing is written.
TEST_F(SettingsDialog, CancelEscAndCloseTakeBackEveryChange) {
  enum class Way { CancelButton, Escape, CloseButton };
  struct Case {
    const char* name;
    QCheckBox* TfmGeneral::*box;
    bool (TfmGeneral::*read)() const;
    bool confirmed;
  };
  const Case cases[] = {
      {"Memory Erase", &TfmGeneral::cbMemoryErase, &TfmGeneral::IsMemoryErase, false},
      {"Add to opened", &TfmGeneral::cbAddToOpened, &TfmGeneral::IsAddToOpened, true},
      {"Inverted", &TfmGeneral::cbInverted, &TfmGeneral::IsInverted, false},
  };
  for (const Case& c : cases)
    for (Way way : {Way::CancelButton, Way::Escape, Way::CloseButton}) {
      SCOPED_TRACE(testing::Message() << c.name << " way " << int(way));
      TfmGeneral dlg;
      auto readGeneral = [&] {
        QFile f(generalFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(none)");
      };
      const QByteArray before = readGeneral();
      dlg.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
      QCheckBox* box = dlg.*c.box;
      QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());  // the user's tick
      ASSERT_EQ(box->isChecked(), !c.confirmed);
      dlg.IntEditTimeout->setText("9");
      switch (way) {
        case Way::CancelButton: QTest::mouseClick(dlg.btCancel, Qt::LeftButton); break;
        case Way::Escape: QTest::keyClick(&dlg, Qt::Key_Escape); break;
        case Way::CloseButton: dlg.close(); break;
      }
      EXPECT_FALSE(dlg.isVisible());
      EXPECT_EQ(dlg.result(), QDialog::Rejected);
      // What the rest of the program reads is still the confirmed setting.
      EXPECT_EQ((static_cast<const TfmGeneral&>(vx::generalSettings()).*c.read)(), c.confirmed);
      EXPECT_EQ(box->isChecked(), c.confirmed);
      EXPECT_EQ(dlg.IntEditTimeout->text(), "1");
      EXPECT_EQ(readGeneral(), before);  // nothing written
      EXPECT_EQ(stored, -1);
    }
}

// After an OK the confirmed settings are the new ones: a later cancelled change goes back to
// them, not to what the program started with.
TEST_F(SettingsDialog, CancelGoesBackToWhatTheLastOkStored) {
  TfmGeneral dlg;
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  dlg.cbMemoryErase->setChecked(true);
  dlg.IntEditTimeout->setText("5");
  dlg.btOk->click();
  EXPECT_EQ(stored, 5);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  dlg.cbMemoryErase->setChecked(false);
  dlg.cbAddToOpened->setChecked(false);
  dlg.IntEditTimeout->setText("12");
  dlg.btCancel->click();
  EXPECT_TRUE(vx::generalSettings().IsMemoryErase());
  EXPECT_TRUE(vx::generalSettings().IsAddToOpened());
  EXPECT_EQ(dlg.IntEditTimeout->text(), "5");
  EXPECT_EQ(stored, 5);
  vx::TRegIniFile general("Software\\Ardeno\\Verdanix\\General");
  EXPECT_EQ(general.readString("AfterDownload", "MemoryErase", "?"), "1");
  EXPECT_EQ(general.readString("Data", "AddToOpened", "?"), "1");
  TfmGeneral next;  // the next start reads the stored settings
  EXPECT_TRUE(next.cbMemoryErase->isChecked());
}

// Settings that cannot be stored (the settings folder's path is a plain file) are reported;
// the dialog stays open and the reply time-out is left as it was.
TEST_F(SettingsDialog, OkThatCannotStoreReportsItAndKeepsTheDialogOpen) {
  const QString blocker = dir.path() + "/not-a-folder";
  {
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  setenv("VERDANIX_CONFIG_HOME", blocker.toUtf8().constData(), 1);
  vx::TScriptedUi ui;
  TfmGeneral dlg;
  dlg.setResult(-1);
  dlg.IntEditTimeout->setText("5");
  dlg.btOk->click();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
  // In words: the settings file and the system's reason; the internal text is in the log.
  const std::string& text = ui.messages[0].text;
  EXPECT_EQ(text.rfind("The settings were not stored.\nCould not write \"" + blocker.toStdString() +
                           "/Ardeno/Verdanix/General.ini\": Not a directory.", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("TRegIniFile"), std::string::npos) << text;
  EXPECT_EQ(dlg.result(), -1);  // neither accepted nor rejected
  EXPECT_EQ(stored, -1);
  dlg.btCancel->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// Every caption fits its control at the default font and at 125% of it; the dialog keeps
// its own size where its captions fit and grows where they need more.
class SettingsTextFit : public SettingsDialog {};

TEST_F(SettingsTextFit, EveryCaptionFitsAtTheDefaultAndALargerFont) {
  for (double factor : {1.0, 1.25}) {
    vxtest::ScaledFont font(factor);
    TfmGeneral dlg;
    dlg.IntEditTimeout->SetValue(20);
    const auto misfits = vxtest::textMisfits(&dlg);
    EXPECT_TRUE(misfits.empty()) << "font x" << factor << vxtest::joined(misfits);
    EXPECT_GE(dlg.width(), 267);
    EXPECT_GE(dlg.height(), 214);
    // The two columns of group boxes do not overlap.
    EXPECT_LT(dlg.GroupBox1->geometry().right(), dlg.GroupBox3->geometry().left());
    EXPECT_LT(dlg.GroupBox2->geometry().bottom(), dlg.btOk->geometry().top());
  }
}

}  // namespace
