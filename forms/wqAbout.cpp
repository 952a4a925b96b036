#include "wqAbout.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "kwUtils.h"
#include "vxPaths.h"
#include "vxPictures.h"
#include "vxUi.h"

TfmAbout* fmAbout = nullptr;

std::string getProgramName() {
  std::string name = vx::programFileName();
  auto pos = name.find(".exe");
  return pos == std::string::npos ? name : name.substr(0, pos);
}

TfmAbout::TfmAbout(QWidget* owner) : QDialog(owner) {
  setObjectName("fmAbout");
  setWindowTitle("About");
  setFixedSize(458, 244);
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
  StaticText1->setGeometry(256, 40, 190, 16);
  lbName = new QLabel(this);
  lbName->setObjectName("lbName");
  lbName->setFont(nameFont);
  lbName->setGeometry(256, 60, 190, 32);
  StaticText2 = new QLabel("Version", this);
  StaticText2->setObjectName("StaticText2");
  StaticText2->setGeometry(256, 104, 190, 16);
  lbVersion = new QLabel(this);
  lbVersion->setObjectName("lbVersion");
  lbVersion->setFont(versionFont);
  lbVersion->setGeometry(256, 124, 190, 26);
  Button1 = new QPushButton("Ok", this);
  Button1->setObjectName("Button1");
  Button1->setGeometry(330, 200, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);

  lbName->setText(vx::toQ(getProgramName()));
  kw::TFileInfo info;
  lbVersion->setText(vx::toQ(info.getString("FileVersion")));
  QPixmap picture;
  if (vx::loadPicture("about", picture)) ImageAbout->setPixmap(picture);
}

void TfmAbout::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}
