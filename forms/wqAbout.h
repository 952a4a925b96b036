#pragma once
// The modal "About" box: program name, version and picture.
#include <QDialog>

class QLabel;
class QPushButton;

class TfmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfmAbout(QWidget* owner = nullptr);

  QLabel* ImageAbout;
  QLabel* StaticText1;
  QLabel* lbName;
  QLabel* StaticText2;
  QLabel* lbVersion;
  QPushButton* Button1;

private:
  void placeTexts();

protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The program's name as shown in captions: the file name cut before ".exe" when it has one.
std::string getProgramName();

extern TfmAbout* fmAbout;
