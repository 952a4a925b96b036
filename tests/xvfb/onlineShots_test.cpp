// Pictures of the online windows: each page of the window built from an instrument's
// description, and the three-button window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTabWidget>
#include <QTest>

#include "OnLineForm.h"
#include "vxFakeInstrument.h"
#include "wqOnline11.h"

namespace {

std::string z(const std::string& s) { return s + std::string(1, '\0'); }
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

void shootOnline(QWidget* w, const QString& name) {
  w->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w)) << name.toStdString();
  QApplication::processEvents();
  const QImage img = w->grab().toImage();
  ASSERT_FALSE(img.isNull());
  const QString dir = QString(VX_BINARY_DIR) + "/screenshots";
  QDir().mkpath(dir);
  ASSERT_TRUE(img.save(dir + "/" + name + ".png"));
  bool varied = false;
  for (int y = 0; y < img.height() && !varied; y += 3)
    for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != img.pixel(0, 0);
  EXPECT_TRUE(varied) << name.toStdString() << " is blank";
}

TEST(Screenshots, OnlineWindows) {
  const std::string description =
      B({1, 0, 1, 'L', 'D'}) + z("Display") + z("On") + z("Off") + B({1, 0, 0, 'B', 'E'}) + z("Beep") + z("On") +
      z("Off") + B({2, 0, 0, 12, 'B', 'R'}) + z("Brightness") + z("%") + B({0, 0, 0, 20}) +
      B({2, 0, 0, 5, 'G', 'N'}) + z("Gain") + z("") + B({0, 0, 0, 21}) + B({3, 0, 0, 0, 24, 5, 17, 14, 30, 0}) +
      B({4, 0, 2, 'M', 'O'}) + z("Mode") + B({3}) + z("A") + z("B") + z("C") + B({0});
  const std::string protocols = "A" + z("OJIP") + "B" + z("NDVI") + "C" + z("Light curve") + B({0});
  vxtest::FakeInstrument far([&](const std::string& c) {
    if (c == z("DI")) return description;
    if (c == z("GP")) return protocols;
    return std::string();
  });
  verdanix::TSerial port;
  ASSERT_TRUE(port.open(far.path(), "baud=57600 parity=N data=8 stop=1"));
  auto* form = new TFormOnLine();
  form->SetSerial(&port);
  form->SetDockSide(1);
  form->UpdateControls();
  form->EnableControls(true);
  for (int i = 0; i < form->PgCtrl->count(); ++i) {
    form->PgCtrl->setCurrentIndex(i);
    shootOnline(form, "online-" + form->PgCtrl->tabText(i).toLower());
  }
  delete form;

  auto* online11 = new TfmOnline11();
  shootOnline(online11, "online11");
  delete online11;
}

}  // namespace
