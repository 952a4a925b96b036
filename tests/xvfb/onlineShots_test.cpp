// Pictures of the online windows: each page of the window built from an instrument's
// description, and the three-button window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTabWidget>
#include <QTest>

#include "OnLineForm.h"
#include "Screenshot.h"
#include "vxFakeInstrument.h"
#include "wqMain.h"
#include "wqOnline11.h"

namespace {

std::string z(const std::string& s) { return s + std::string(1, '\0'); }
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

TEST(Screenshots, OnlineWindows) {
  std::string description =
      B({1, 0, 1, 'L', 'D'}) + z("Display") + z("On") + z("Off") + B({1, 0, 0, 'B', 'E'}) + z("Beep") + z("On") +
      z("Off") + B({2, 0, 0, 12, 'B', 'R'}) + z("Brightness") + z("%") + B({0, 0, 0, 20}) +
      B({2, 0, 0, 5, 'G', 'N'}) + z("Gain") + z("") + B({0, 0, 0, 21}) + B({3, 0, 0, 0, 24, 5, 17, 14, 30, 0}) +
      B({4, 0, 2, 'M', 'O'}) + z("Mode") + B({3}) + z("A") + z("B") + z("C") + B({0});
  std::string protocols = "A" + z("OJIP") + "B" + z("NDVI") + "C" + z("Light curve") + B({0});
  vxtest::FakeInstrument far([&](const std::string& c) {
    if (c == z("DI")) return description;
    if (c == z("GP")) return protocols;
    return std::string();
  });
  verdanix::TSerial port;
  ASSERT_TRUE(port.open(far.path(), "baud=57600 parity=N data=8 stop=1"));
  // Docked at the main window's corner, as the program opens it.
  TfmMain main;
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  onlineHooks().mainWindow = [&main] { return static_cast<QWidget*>(&main); };
  // Every page of a window built from the answers, each shot under the prefix.
  auto shootPages = [&port](const QString& prefix) {
    auto* form = new TFormOnLine();
    form->SetSerial(&port);
    form->SetDockSide(1);
    form->UpdateControls();
    form->EnableControls(true);
    for (int i = 0; i < form->PgCtrl->count(); ++i) {
      form->PgCtrl->setCurrentIndex(i);
      vxtest::shoot(form, prefix + form->PgCtrl->tabText(i).toLower());
      vxtest::shootScreen("screen-" + prefix + form->PgCtrl->tabText(i).toLower());
    }
    delete form;
  };
  shootPages("online-");

  // An instrument with long names: the pages and tabs grow to show them whole.
  description = B({1, 0, 0, 'M', 'L'}) + z("Measuring light intensity") + z("Automatic") + z("Manual, set below") +
                B({2, 0, 0x0B, 0xB8, 'A', 'L'}) + z("Actinic light") + z("\xB5mol/m\xB2s") + B({0, 0, 0x0B, 0xB8}) +
                B({3, 0, 0, 0, 24, 5, 17, 14, 30, 0}) + B({0});
  protocols = "A" + z("OJIP") + "B" + z("Light curve with dark relaxation") + B({0});
  shootPages("online-long-");

  auto* online11 = new TfmOnline11();
  vxtest::shoot(online11, "online11");
  delete online11;
  onlineHooks().mainWindow = nullptr;
}

}  // namespace
