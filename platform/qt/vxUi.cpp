/*
 * Puts message boxes, file dialogs and modal runs behind TUi, with a Qt implementation and a
 * scripted one for tests, and converts texts and paths between Windows-1252 bytes, file-system
 * bytes and QString. ui() returns the interface installed by setUi, else a TQtUi built on first
 * use. TScriptedUi installs itself on construction and puts back the previous interface on
 * destruction, so nested scripted interfaces must end in reverse order. Both message-box
 * implementations share defaultAnswer, and the dialogs open in the saved data folder or the
 * documents folder.
 */
#include "vxUi.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QStringList>

#include "vxLog.h"
#include "vxCp1252.h"
#include "vxIni.h"

namespace vx {

// Core texts pass through UTF-8 because QString::fromStdString reads UTF-8.
QString toQ(const std::string& cp1252) { return QString::fromStdString(cp1252ToUtf8(cp1252)); }

std::string fromQ(const QString& text) { return utf8ToCp1252(text.toStdString()); }

// Paths are the file system's own bytes, never texts of the program's code page: a folder or
// file named with letters the code page lacks is still the one opened.
std::string pathFromQ(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString pathToQ(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// File-system bytes are decoded to a QString first, then turned into the code page as every shown
// text is.
std::string displayName(const std::string& path) { return fromQ(pathToQ(path)); }

QString msgCaption(TMsgKind kind) {
  switch (kind) {
    case TMsgKind::Warning: return QStringLiteral("Warning");
    case TMsgKind::Error: return QStringLiteral("Error");
    case TMsgKind::Information: return QStringLiteral("Information");
    case TMsgKind::Confirmation: return QStringLiteral("Confirm");
  }
  return {};
}

namespace {
TQtUi& qtUi() {
  static TQtUi instance;
  return instance;
}
TUi* current = nullptr;
}  // namespace

// A null current (at start, or after setUi(nullptr)) means the Qt interface.
TUi& ui() { return current ? *current : qtUi(); }

TUi* setUi(TUi* next) {
  TUi* previous = current;
  current = next;
  return previous;
}

namespace {
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";

// An empty path counts as no folder.
bool isFolder(const std::string& path) { return !path.empty() && QFileInfo(pathToQ(path)).isDir(); }

// A dialog's own folder while it exists, else the documents folder.
QString startFolder(const std::string& initialDir) {
  return pathToQ(isFolder(initialDir) ? initialDir : documentsFolder());
}
}  // namespace

std::string documentsFolder() {
  std::string documents = pathFromQ(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  // Falls back to the home folder when Qt's documents location is empty or not an existing folder.
  return isFolder(documents) ? documents : pathFromQ(QDir::homePath());
}

// The folder is a convenience: settings that cannot be read or written are logged and never
// keep a command from its file.
std::string dataFolder() {
  std::string last;
  try {
    last = TRegIniFile(kProgramKey).readString("Config", "DataPath", "");
  } catch (const std::exception& e) {
    kw::logPrint("dataFolder -> %s\n", e.what());
  }
  // A missing key reads as empty, and an empty or stale value falls back to the documents folder.
  return isFolder(last) ? last : documentsFolder();
}

void rememberDataFolder(const std::string& path) {
  // Only '/' is looked for: e.g. "/data/run1.vx" stores "/data/", and a name without '/' stores an
  // empty text, which dataFolder later treats as no folder.
  auto slash = path.rfind('/');
  try {
    TRegIniFile(kProgramKey).writeString("Config", "DataPath", slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
  } catch (const std::exception& e) {
    kw::logPrint("rememberDataFolder -> %s\n", e.what());
  }
}

QString qtFilter(const std::string& filter) {
  // Parts come in pairs of description and patterns; an odd trailing part is dropped.
  QStringList parts = toQ(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    QString description = parts[i];
    // Any "(...)" already in the description is cut so the patterns are not shown twice, e.g.
    // "Data (*.vx)|*.vx;*.vxd" becomes "Data (*.vx *.vxd)".
    int paren = description.indexOf('(');
    if (paren >= 0) description = description.left(paren).trimmed();
    out << description + " (" + patterns + ")";
  }
  return out.join(";;");
}

namespace {
struct TBoxButton {
  unsigned flag;
  QMessageBox::StandardButton button;
  int result;
};
// In the order the box shows them and looks for its default answer.
const TBoxButton kBoxButtons[] = {{mbYes, QMessageBox::Yes, mrYes},
                                  {mbNo, QMessageBox::No, mrNo},
                                  {mbOK, QMessageBox::Ok, mrOk},
                                  {mbCancel, QMessageBox::Cancel, mrCancel},
                                  {mbNoToAll, QMessageBox::NoToAll, mrNoToAll}};
// Flags that shape the box but add no button; messageBox strips them before adding buttons.
constexpr unsigned kNotButtons = mbStayOnTop | mbDefaultNo | mbDefaultCancel;
}  // namespace

int defaultAnswer(unsigned buttons) {
  // A default flag counts only when the box has that button: mbDefaultNo without mbNo falls
  // through to the first button present.
  if ((buttons & mbDefaultCancel) && (buttons & mbCancel)) return mrCancel;
  if ((buttons & mbDefaultNo) && (buttons & mbNo)) return mrNo;
  for (const auto& b : kBoxButtons)
    if (buttons & b.flag) return b.result;
  // E.g. mbOK|mbCancel gives mrOk, mbNo|mbCancel|mbDefaultCancel gives mrCancel, and 0 gives mrOk.
  return mrOk;
}

int TQtUi::messageBox(TMsgKind kind, const std::string& text, unsigned buttons, QWidget* parent) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (kind) {
    case TMsgKind::Warning: icon = QMessageBox::Warning; break;
    case TMsgKind::Error: icon = QMessageBox::Critical; break;
    case TMsgKind::Information: icon = QMessageBox::Information; break;
    case TMsgKind::Confirmation: icon = QMessageBox::Question; break;
  }
  QMessageBox box(icon, msgCaption(kind), toQ(text), QMessageBox::NoButton, parent);
  if (buttons & mbStayOnTop) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // Taken before the non-button flags are stripped, since it reads mbDefaultNo and
  // mbDefaultCancel.
  const int answer = defaultAnswer(buttons);
  buttons &= ~kNotButtons;
  // A box with no buttons gets OK, matching the mrOk that defaultAnswer gives it.
  if (buttons == 0) buttons = mbOK;
  for (const auto& b : kBoxButtons) {
    if (!(buttons & b.flag)) continue;
    box.addButton(b.button);
    // Enter gives the default answer; a box that defaults to No or Cancel gives it to Esc too.
    if (b.result == answer) {
      box.setDefaultButton(b.button);
      if (answer == mrNo || answer == mrCancel) box.setEscapeButton(b.button);
    }
  }
  // exec returns the standard button that was clicked, mapped back to a modal result below.
  int clicked = box.exec();
  for (const auto& b : kBoxButtons)
    if (clicked == b.button) return b.result;
  // A result matching none of the listed buttons gives mrCancel when Cancel is shown, else mrNone.
  return (buttons & mbCancel) ? mrCancel : mrNone;
}

bool TQtUi::openFile(TFileDialog& dialog, QWidget* parent) {
  QString path = QFileDialog::getOpenFileName(parent, toQ(dialog.title), startFolder(dialog.initialDir),
                                              qtFilter(dialog.filter));
  // An empty path means the dialog was cancelled; fileName keeps its old value.
  if (path.isEmpty()) return false;
  dialog.fileName = pathFromQ(path);
  return true;
}

bool TQtUi::saveFile(TFileDialog& dialog, QWidget* parent) {
  QFileDialog fd(parent, toQ(dialog.title), startFolder(dialog.initialDir), qtFilter(dialog.filter));
  fd.setAcceptMode(QFileDialog::AcceptSave);
  // The caller asks before replacing a file itself.
  fd.setOption(QFileDialog::DontConfirmOverwrite, true);
  fd.setDefaultSuffix(toQ(dialog.defaultExt));
  if (!dialog.fileName.empty()) fd.selectFile(pathToQ(dialog.fileName));
  // When rejected or with no selection, fileName keeps its old value.
  if (fd.exec() != QDialog::Accepted || fd.selectedFiles().isEmpty()) return false;
  dialog.fileName = pathFromQ(fd.selectedFiles().first());
  return true;
}

int TQtUi::showModal(QDialog* dialog) {
  int r = dialog->exec();
  // Codes other than Accepted and Rejected pass through unchanged.
  return r == QDialog::Accepted ? mrOk : (r == QDialog::Rejected ? mrCancel : r);
}

// Keeps the interface in use, null for the Qt default included, so the destructor can restore it.
TScriptedUi::TScriptedUi() { previous_ = setUi(this); }

TScriptedUi::~TScriptedUi() { setUi(previous_); }

int TScriptedUi::messageBox(TMsgKind kind, const std::string& text, unsigned buttons, QWidget*) {
  // Every call is recorded, whether scripted or not.
  messages.push_back({kind, text, buttons});
  // Unscripted: what Enter gives on the real box.
  if (answers.empty()) return defaultAnswer(buttons);
  int a = answers.front();
  answers.pop_front();
  return a;
}

bool TScriptedUi::chooseFile(TFileDialog& dialog) {
  // The dialog is recorded as passed in, before fileName is set.
  fileDialogs.push_back(dialog);
  if (files.empty()) return false;
  std::string f = files.front();
  files.pop_front();
  // An empty scripted path stands for a cancel and still uses up its entry.
  if (f.empty()) return false;
  dialog.fileName = f;
  return true;
}

bool TScriptedUi::openFile(TFileDialog& dialog, QWidget*) { return chooseFile(dialog); }

bool TScriptedUi::saveFile(TFileDialog& dialog, QWidget*) { return chooseFile(dialog); }

int TScriptedUi::showModal(QDialog* dialog) {
  // The dialog is recorded by objectName; an unscripted run returns mrCancel without opening it.
  modalNames.push_back(dialog->objectName().toStdString());
  if (modals.empty()) return mrCancel;
  auto run = modals.front();
  modals.pop_front();
  return run(dialog);
}

}  // namespace vx
