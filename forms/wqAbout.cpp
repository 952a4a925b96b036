/*
 * Builds the About dialog by hand, with the picture on the left and the program name and version
 * captions on the right. The name comes from the program file name, the version from the file's
 * "FileVersion" string, and the picture is loaded by name. placeTexts then lays the labels out so
 * that wider or taller text grows the fixed-size box. Escape closes the box as a rejection.
 */
#include "wqAbout.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "core/kwUtils.h"
#include "vxFit.h"
#include "vxPaths.h"
#include "vxPictures.h"
#include "vxUi.h"

TfmAbout* fmAbout = nullptr;

std::string getProgramName() {
  std::string name = vx::programFileName();
  // Cuts at the first ".exe" anywhere in the name: "vx.exe.bak" gives "vx". A name without it
  // comes back whole.
  auto pos = name.find(".exe");
  return pos == std::string::npos ? name : name.substr(0, pos);
}

TfmAbout::TfmAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("fmAbout");
  setWindowTitle("About");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);

  ImageAbout = new QLabel(this);
  ImageAbout->setObjectName("ImageAbout");
  ImageAbout->setGeometry(0, 2, 240, 240);
  ImageAbout->setScaledContents(true);

  QFont nameFont("Arial");
  nameFont.setPixelSize(24);
  nameFont.setBold(true);
  QFont versionFont("Arial");
  versionFont.setPixelSize(19);

  StaticText1 = new QLabel("Program", this);
  StaticText1->setObjectName("StaticText1");
  lbName = new QLabel(this);
  lbName->setObjectName("lbName");
  lbName->setFont(nameFont);
  StaticText2 = new QLabel("Version", this);
  StaticText2->setObjectName("StaticText2");
  lbVersion = new QLabel(this);
  lbVersion->setObjectName("lbVersion");
  lbVersion->setFont(versionFont);
  Button1 = new QPushButton("Ok", this);
  Button1->setObjectName("Button1");
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  lbName->setText(vx::toQ(getProgramName()));
  kw::TFileInfo info;
  lbVersion->setText(vx::toQ(info.getString("FileVersion")));
  QPixmap picture;
  // When the picture does not load, the label stays empty and the texts keep their places.
  if (vx::loadPicture("about", picture)) ImageAbout->setPixmap(picture);
  placeTexts();
}

// The texts stand right of the picture in the box's own places; a name or version wider
// than its room widens the box.
void TfmAbout::placeTexts() {
  vx::placeFitted(StaticText1, 256, 40, 190, 16);
  // Each label goes below the bottom of the one before it, so a taller fitted text pushes the rest
  // down.
  vx::placeFitted(lbName, 256, StaticText1->geometry().bottom() + 5, 190, 32);
  // The second caption starts at y 104 at the earliest, so it keeps its place unless the name runs
  // lower.
  vx::placeFitted(StaticText2, 256, std::max(104, lbName->geometry().bottom() + 13), 190, 16);
  vx::placeFitted(lbVersion, 256, StaticText2->geometry().bottom() + 5, 190, 26);
  int right = 0;
  for (QLabel* label : {StaticText1, lbName, StaticText2, lbVersion}) right = std::max(right, label->geometry().right());
  // Width is 458 or 13 past the rightmost label edge: a right edge of 500 gives 513.
  const int width = std::max(458, right + 13);
  const int top = std::max(200, lbVersion->geometry().bottom() + 16);
  vx::placeFitted(Button1, 0, top, 75, 25);
  // The button is first fitted to get its size, then moved so its left edge is 128 from the right
  // edge.
  Button1->move(width - 128, top);
  // Height is 244, or 20 below the button when that is more.
  setFixedSize(width, std::max(244, Button1->geometry().bottom() + 20));
}

void TfmAbout::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}
