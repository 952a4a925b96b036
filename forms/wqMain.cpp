/*
 * Runs the program's main window: the tool panel and menus, one tab page per data view, and a
 * status bar with a progress gauge. The device object's change callback drives UpdateMenu,
 * UpdateStatus and UpdatePageControl, which enable commands by device state and show its name,
 * version and memory. Each page is a TTabSheet whose Tag points to its view. Closing a page
 * deletes the sheet, and its view goes with it. Most commands run inside guarded, which turns any
 * exception into a message box. Device commands stop the device's watch, set a transfer state and
 * start the watch again afterwards. Long file work reports through the TWorkProgress sink to
 * workProgress.
 */
#include "wqMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "items/kwTavoItems.h"
#include "records/kwGPS.h"
#include "records/kwRecords.h"
#include "core/kwStream.h"
#include "exports/kwUtf8Stream.h"
#include "core/kwUtils.h"
#include "records/kwVxData.h"
#include "link/kwVxDevice.h"
#include "vxDrives.h"
#include "vxFaults.h"
#include "vxFit.h"
#include "vxIni.h"
#include "vxPaths.h"
#include "vxPictures.h"
#include "vxSettings.h"
#include "wqAbout.h"
#include "wqData.h"
#include "wqDataForm.h"
#include "wqDevice.h"
#include "wqGeneral.h"
#include "wqVerdanixForm16.h"

// The main window instance; its destructor resets this pointer when it points at that window.
TfmMain* fmMain = nullptr;

namespace {

// Same key the Settings dialog uses for the timeout; its Config section also holds the firmware
// folder BxnPath.
const char* const kProgramKey = "Software\\Ardeno\\Verdanix";
// A description and a pattern joined by '|', the form every vx::TFileDialog filter in this window
// uses.
const char* const kDataFilter = "Verdanix Data  (*.dat)|*.dat";
// The most of a file's name, a path, or an error's message a box shows.
constexpr size_t kShownName = 60, kShownPath = 120, kShownMessage = 300;

// Short names for the device states that UpdateStatus, DeviceChange and the transfer commands
// compare against.
constexpr int stSearching = deviceSearching, stIdle = deviceIdle, stDownload = deviceDownloading,
              stUpload = deviceUploading, stBusy = deviceBusy;

// The folder keeps its trailing slash: "/d/fw/VX1.bxn" gives "/d/fw/". A name without '/' gives an
// empty folder, and that empty string is what gets remembered.
std::string folderOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

// The folder the firmware dialog opens in ("Config"/"BxnPath"). The folder is a convenience:
// settings that cannot be read or written are logged and never keep the update from its file
// (the dialog then opens in its default folder).
std::string firmwareFolder() {
  try {
    return vx::TRegIniFile(kProgramKey).readString("Config", "BxnPath", "");
  } catch (const std::exception& e) {
    kw::logPrint("firmwareFolder -> %s\n", e.what());
    return {};
  }
}

void rememberFirmwareFolder(const std::string& file) {
  try {
    vx::TRegIniFile(kProgramKey).writeString("Config", "BxnPath", folderOf(file));
  } catch (const std::exception& e) {
    kw::logPrint("rememberFirmwareFolder -> %s\n", e.what());
  }
}

// Any stat failure, not only a missing file, counts as not existing, so mayReplace then does not
// ask.
bool fileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

QAction* action(QMenu* menu, const char* name, const char* caption) {
  QAction* a = menu->addAction(caption);
  a->setObjectName(name);
  return a;
}

// Buttons are 36 by 36 at x 6 and take the picture named "bt" plus the hint, such as "btDownload".
// Without that picture the button shows the hint as text.
QToolButton* speedButton(QWidget* parent, const char* name, const char* hint, int top) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setToolTip(hint);
  b->setText(hint);
  b->setGeometry(6, top, 36, 36);
  b->setAutoRaise(true);
  QPixmap glyph;
  if (vx::loadPicture(std::string("bt") + hint, glyph)) {
    b->setIcon(glyph);
    b->setIconSize(QSize(28, 28));
  }
  return b;
}

// A panel of the status bar: its own width, or as wide as its text needs.
class TStatusPanel : public QLabel {
public:
  // The fixed horizontal policy makes the layout use sizeHint's width, so least_ acts as the
  // panel's width unless its text needs more.
  TStatusPanel(int width, const char* text, QWidget* parent) : QLabel(text, parent), least_(width) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  }
  void setLeast(int width) {
    least_ = width;
    updateGeometry();
  }
  // With a least width of 120 and a text needing 150, the panel is 150 wide; a text needing 80
  // leaves it at 120.
  QSize sizeHint() const override {
    const QSize text = QLabel::sizeHint();
    return QSize(std::max(least_, text.width()), text.height());
  }
  // The minimum equals the hint, so the status bar never squeezes a panel below its text or its
  // least width.
  QSize minimumSizeHint() const override { return sizeHint(); }

private:
  int least_;
};

// The message holder of Attach GPS File: shows its text when the command ends (a warning
// when the file served no measurement).
struct INFORM {
  std::string text;
  bool ok = false;
  bool warn = false;
  // The box appears when the holder leaves scope, so every return of the command shows the text
  // set last. The warning kind wins over ok; otherwise an unset ok gives an error box.
  ~INFORM() {
    vx::ui().messageBox(warn ? vx::TMsgKind::Warning : ok ? vx::TMsgKind::Information : vx::TMsgKind::Error, text,
                        vx::mbOK);
  }
};

// The drives the GPS-log search looks on.
bool isGpsSearchDrive(const vx::TDrive& drive) {
  // Only removable and fixed drives that hold a medium are searched; the A: and B: roots are
  // excluded.
  if (drive.type != vx::TDriveType::Removable && drive.type != vx::TDriveType::Fixed) return false;
  return drive.root != "A:\\" && drive.root != "B:\\" && drive.hasMedium;
}

}  // namespace

namespace {
// The window that shows the progress of long works.
TfmMain* progressWindow = nullptr;
}  // namespace

// An error's message may carry a path or bytes of a file: shown escaped and bounded; a file
// that could not be written is told in words (the internal message is in the log).
void showException(const std::exception& e) {
  // faultText turns the error into a message bounded to kShownMessage characters.
  vx::ui().messageBox(vx::TMsgKind::Error, faultText(e, kShownMessage), vx::mbOK);
}

// std::exception goes to showException, and any other throw gives an error box with no text.
// Nothing escapes, so the slots calling this never pass an exception back to Qt.
template <class F>
void TfmMain::guarded(F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    showException(e);
  } catch (...) {
    vx::ui().messageBox(vx::TMsgKind::Error, "", vx::mbOK);
  }
}

// ------------------------------------------------------------------ construction

TfmMain::TfmMain(QWidget* owner) : QMainWindow(owner) {
  setObjectName("fmMain");
  auto* central = new QWidget(this);
  central->setObjectName("Client");
  setCentralWidget(central);

  imgBackground = new QLabel(central);
  imgBackground->setObjectName("imgBackground");
  // The general background is shown until UpdateStatus replaces it with a device's picture.
  setPicture("backgroundAll");

  Panel1 = new QWidget(central);
  Panel1->setObjectName("Panel1");
  // The tool panel is 49 pixels wide, holding four buttons 40 pixels apart.
  Panel1->setFixedWidth(49);
  btDownload = speedButton(Panel1, "btDownload", "Download", 4);
  btOpen = speedButton(Panel1, "btOpen", "Load", 44);
  btSave = speedButton(Panel1, "btSave", "Save", 84);
  btExport = speedButton(Panel1, "btExport", "Export", 124);

  PageControl = new QTabWidget(central);
  PageControl->setObjectName("PageControl");
  // The tab control stays hidden until the first page is added; UpdatePageControl shows it only
  // while it has pages.
  PageControl->setVisible(false);
  PageControl->setDocumentMode(true);
  // The pages and the tool panel cover the background picture, also where their tab strip
  // and buttons leave room.
  PageControl->setAutoFillBackground(true);
  Panel1->setAutoFillBackground(true);

  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel1);
  layout->addWidget(PageControl, 1);
  layout->addStretch(0);

  QMenu* file = menuBar()->addMenu("File");
  file->setObjectName("File");
  meLoad = action(file, "meLoad", "Load");
  meSave = action(file, "meSave", "Save");
  meExport = action(file, "meExport", "Export");
  meExportJSON = action(file, "meExportJSON", "Export to JSON");
  meClose = action(file, "meClose", "Close");
  meCloseAll = action(file, "meCloseAll", "Close All");
  file->addSeparator();
  meExit = action(file, "meExit", "Exit");
  QMenu* device = menuBar()->addMenu("Device");
  device->setObjectName("Device");
  meDownload = action(device, "meDownload", "Download");
  meErase = action(device, "meErase", "Erase Memory");
  device->addSeparator();
  meOnlineControl = action(device, "meOnlineControl", "Online Control");
  meAttachGPSFile = action(device, "meAttachGPSFile", "Attach GPS File");
  meDebugFile = action(device, "meDebugFile", "Debug File");
  QMenu* setup = menuBar()->addMenu("Setup");
  setup->setObjectName("Setup");
  meDeviceID = action(setup, "meDeviceID", "Device ID");
  meDeviceID->setShortcut(QKeySequence("Ctrl+I"));
  meUpdateFirmware = action(setup, "meUpdateFirmware", "Update Firmware From File");
  meSettings = action(setup, "meSettings", "Settings");
  QMenu* help = menuBar()->addMenu("Help");
  help->setObjectName("Help");
  meAbout = action(help, "meAbout", "About");

  connect(meLoad, &QAction::triggered, this, &TfmMain::btOpenClick);
  connect(meSave, &QAction::triggered, this, &TfmMain::meSaveClick);
  connect(meExport, &QAction::triggered, this, &TfmMain::meExportClick);
  connect(meExportJSON, &QAction::triggered, this, &TfmMain::meExportJSONClick);
  connect(meClose, &QAction::triggered, this, &TfmMain::meCloseClick);
  connect(meCloseAll, &QAction::triggered, this, &TfmMain::meCloseAllClick);
  connect(meExit, &QAction::triggered, this, &TfmMain::meExitClick);
  connect(meDownload, &QAction::triggered, this, &TfmMain::btDownloadClick);
  connect(meErase, &QAction::triggered, this, &TfmMain::meEraseClick);
  connect(meOnlineControl, &QAction::triggered, this, &TfmMain::meOnlineControlClick);
  connect(meAttachGPSFile, &QAction::triggered, this, &TfmMain::meAttachGPSFileClick);
  connect(meDebugFile, &QAction::triggered, this, &TfmMain::meDebugFileClick);
  connect(meDeviceID, &QAction::triggered, this, &TfmMain::meDeviceIDClick);
  connect(meUpdateFirmware, &QAction::triggered, this, &TfmMain::meUpdateFirmwareClick);
  connect(meSettings, &QAction::triggered, this, &TfmMain::meSettingsClick);
  connect(meAbout, &QAction::triggered, this, &TfmMain::meAboutClick);
  connect(btDownload, &QToolButton::clicked, this, &TfmMain::btDownloadClick);
  connect(btOpen, &QToolButton::clicked, this, &TfmMain::btOpenClick);
  connect(btSave, &QToolButton::clicked, this, &TfmMain::meSaveClick);
  connect(btExport, &QToolButton::clicked, this, &TfmMain::meExportClick);
  // A change of page re-evaluates the commands that need an open page.
  connect(PageControl, &QTabWidget::currentChanged, this, [this] { UpdateMenu(); });

  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar");
  bar->setSizeGripEnabled(false);
  // Panel 0 shows the device, panel 1 its version, panel 2 the state or note, and panel 3 holds
  // the gauge.
  const int widths[4] = {300, 120, 200, 50};
  const char* texts[4] = {"Device: Not Connected", "Version: ", "", ""};
  for (int i = 0; i < 4; ++i) {
    StatusPanels[i] = new TStatusPanel(widths[i], texts[i], bar);
    StatusPanels[i]->setObjectName(QString("Panel%1").arg(i));
    bar->addWidget(StatusPanels[i]);
  }
  // The gauge fills the fourth panel, which is as tall as the gauge needs.
  Gauge = new QProgressBar(StatusPanels[3]);
  Gauge->setObjectName("Gauge");
  Gauge->setRange(0, 100);
  QPalette pal = Gauge->palette();
  pal.setColor(QPalette::Highlight, Qt::blue);
  Gauge->setPalette(pal);
  Gauge->setVisible(false);
  auto* gaugeLayout = new QHBoxLayout(StatusPanels[3]);
  gaugeLayout->setContentsMargins(0, 0, 0, 0);
  gaugeLayout->addWidget(Gauge);
  StatusPanels[3]->setMinimumHeight(Gauge->sizeHint().height());
  {
    // "100%" in the gauge's font with the bar's margins, or the panel's own width.
    const int text = Gauge->fontMetrics().horizontalAdvance("100%") + 8;
    // If "100%" advances 30 pixels, 38 is below the panel's own 50, so 50 is kept.
    static_cast<TStatusPanel*>(StatusPanels[3])->setLeast(std::max(widths[3], text));
  }

  dlgOpenData = {"", kDataFilter, "dat", "", ""};
  dlgSaveData = {"Save", kDataFilter, "dat", "", ""};
  dlgOpenBxn = {"", "binary file (*.bxn)|VX??????.bxn", "bxn", "", ""};
  ExportDlg = {"Export", "Export File (*.TXT)|*.txt", "txt", "", ""};
  dlgOpenBin = {"", "binary file (*.bin)|*.bin", "bxn", "", ""};

  setWindowTitle(vx::toQ(getProgramName()));
  // The client area is 800 by 600; the menu and status bar heights are added on top.
  resize(800, 600 + menuBar()->sizeHint().height() + bar->sizeHint().height());
  progressWindow = this;
  // Progress reported by any TWorkProgress goes to this window's workProgress until its destructor
  // detaches the sink.
  TWorkProgress::setSink([this](int percent) { workProgress(percent); });
}

TfmMain::~TfmMain() {
  // The sink is detached only by the window that set it.
  if (progressWindow == this) {
    TWorkProgress::setSink({});
    progressWindow = nullptr;
  }
  // A wait cursor pushed by unfinished work is popped, and so is the busy cursor below, so no
  // override cursor outlives the window.
  if (workShowing_) QApplication::restoreOverrideCursor();
  FormDestroy();
  // The device module may outlive the window: it must not call back into it.
  if (Device) Device->OnChange = nullptr;
  setBusyCursor(false);
  if (fmMain == this) fmMain = nullptr;
}

std::string TfmMain::getProgramName() { return ::getProgramName(); }

// ------------------------------------------------------------------ refreshes

void TfmMain::AttachDevice() {
  UpdateMenu();
  UpdateStatus();
  UpdatePageControl();
  // After the first refresh the callback is hooked, so each later device change refreshes the
  // window through DeviceChange.
  if (Device) Device->OnChange = [this](TDevice*) { DeviceChange(); };
}

void TfmMain::DeviceChange() {
  UpdateMenu();
  UpdateStatus();
  UpdatePageControl();
  // lastState_ holds the previous state. Going from searching to idle, or to idle after a search
  // was asked for, with no device name found, reports the ports.
  int state = Device ? Device->state() : stIdle;
  // A search has ended (one that tried no port at all never showed "searching").
  if (state == stIdle && (lastState_ == stSearching || searchAsked_)) {
    if (Device->deviceName().empty()) reportRefusedPorts();
    searchAsked_ = false;
  }
  lastState_ = state;
}

// The flag is read and cleared first. An automatic search stays silent unless ports were refused.
// A search the user asked for lists the tried ports that still exist, each device path once, and
// then the refused ones.
void TfmMain::reportRefusedPorts() {
  const bool asked = searchAsked_;
  searchAsked_ = false;
  std::vector<std::string> refused = Device->finder().refusedPorts();
  if (!asked) {
    if (refused.empty()) return;
    std::string text = "No instrument found. These ports could not be opened:";
    for (const std::string& r : refused) text += "\n" + kw::printableText(r, kShownMessage);
    vx::ui().messageBox(vx::TMsgKind::Warning, text, vx::mbOK, this);
    return;
  }
  // The ports that are there (a remembered port may be gone), as the device paths opened.
  std::vector<std::string> ports;
  for (const std::string& tried : Device->finder().triedPorts()) {
    const std::string path = verdanix::portDevicePath(tried);
    // Several remembered names may map to one device path; the find keeps each path only once.
    if (fileExists(path) && std::find(ports.begin(), ports.end(), path) == ports.end()) ports.push_back(path);
  }
  std::string text;
  if (ports.empty() && refused.empty()) {
    text = "No instrument found: this computer has no serial port.\nConnect the instrument and choose Device ID again.";
  } else {
    text = "No instrument answered on the serial ports searched:";
    constexpr size_t kShownPorts = 8;
    // At most 8 ports are listed: with 10 existing ports, 8 are shown and "and 2 more" follows.
    for (size_t i = 0; i < ports.size() && i < kShownPorts; ++i)
      text += "\n" + kw::printableText(vx::displayName(ports[i]), kShownPath);
    if (ports.size() > kShownPorts) text += "\nand " + std::to_string(ports.size() - kShownPorts) + " more";
    if (!refused.empty()) {
      text += "\nThese ports could not be opened:";
      for (const std::string& r : refused) text += "\n" + kw::printableText(r, kShownMessage);
    }
  }
  vx::ui().messageBox(vx::TMsgKind::Warning, text, vx::mbOK, this);
}

void TfmMain::UpdateMenu() {
  // A device that is not idle disables every command. Boot mode also keeps download, erase and
  // online control off, but not the firmware update. Each device command also needs the device
  // object to report support for its own kind number.
  int state = Device ? Device->state() : stIdle;
  bool idle = state == stIdle;
  bool boot = Device && Device->isBootMode();
  bool page = PageControl->currentIndex() >= 0;
  auto supports = [](int kind) {
    verdanix::TVxDevice* d = Device ? Device->device() : nullptr;
    return d && d->supports(kind);
  };
  meLoad->setEnabled(idle);
  meSave->setEnabled(idle && page);
  meExport->setEnabled(idle && page);
  meExportJSON->setEnabled(idle && page);
  meClose->setEnabled(idle && page);
  meAttachGPSFile->setEnabled(idle && page);
  meCloseAll->setEnabled(idle && PageControl->count() > 0);
  meDownload->setEnabled(idle && !boot && supports(0));
  meErase->setEnabled(idle && !boot && supports(2));
  meOnlineControl->setEnabled(idle && !boot && supports(3));
  meUpdateFirmware->setEnabled(idle && supports(1));
  meDeviceID->setEnabled(idle);
  meSettings->setEnabled(idle);
  // Debug File is hidden rather than disabled while the device is busy.
  meDebugFile->setVisible(idle);
  // The tool buttons copy the enabled state of their menu items.
  btDownload->setEnabled(meDownload->isEnabled());
  btOpen->setEnabled(meLoad->isEnabled());
  btSave->setEnabled(meSave->isEnabled());
  btExport->setEnabled(meExport->isEnabled());
  // An instrument that was lost takes the online window's commands with it.
  if (auto* online = dynamic_cast<TOnlineControls*>(OnlineForm))
    online->EnableControls(idle && !boot && supports(3));
}

void TfmMain::UpdateStatus() {
  std::string name = Device ? Device->deviceName() : std::string();
  StatusPanels[2]->setText("");
  StatusPanels[0]->setText(vx::toQ("Device: " + (name.empty() ? std::string("Not Connected") : name)));
  if (!name.empty()) {
    StatusPanels[1]->setText(vx::toQ("Version: " + Device->version()));
    // The instrument's own picture, else the picture of its model (the text before the first
    // '-': every unit of a model looks the same).
    if (!setPicture(name)) setPicture(kw::getToken(name.c_str(), 1, "-"));
    FormResize();
  } else {
    StatusPanels[1]->setText("");
  }
  int state = Device ? Device->state() : stIdle;
  // Searching and transfers push the busy cursor and idle pops it; the busy state leaves the
  // cursor as it was.
  switch (state) {
    case stSearching:
      setBusyCursor(true);
      StatusPanels[2]->setText(vx::toQ("Searching on " + Device->portName()));
      break;
    case stIdle:
      setBusyCursor(false);
      Gauge->setVisible(false);
      if (!name.empty()) {
        if (Device->isBootMode()) {
          StatusPanels[2]->setText("Boot Mode");
        } else {
          verdanix::TVxDevice* d = Device->device();
          std::string used;
          // When the device object is missing, both counts show as 0.
          kw::formatString(used, "%d of %d Bytes used", d ? d->memLast() : 0, d ? d->memSize() : 0);
          StatusPanels[2]->setText(vx::toQ(used));
        }
      }
      break;
    case stDownload:
      setBusyCursor(true);
      Gauge->setVisible(true);
      StatusPanels[2]->setText("Download data");
      break;
    case stUpload:
      setBusyCursor(true);
      Gauge->setVisible(true);
      StatusPanels[2]->setText("Uploading program");
      break;
    case stBusy:
      StatusPanels[2]->setText("Busy");
      break;
    default:
      break;
  }
}

void TfmMain::UpdatePageControl() { PageControl->setVisible(PageControl->count() > 0); }

void TfmMain::AddPage(TDataForm* view) {
  auto* sheet = new TTabSheet();
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 0, 0, 0);
  view->setParent(sheet);
  // Qt::Widget embeds the view in the page instead of leaving it a separate window.
  view->setWindowFlags(Qt::Widget);
  layout->addWidget(view);
  view->setVisible(true);
  // The sheet's Tag leads back to the view for activeView and the close prompts.
  sheet->Tag = view;
  int index = PageControl->addTab(sheet, view->windowTitle());
  PageControl->setCurrentIndex(index);
  UpdatePageControl();
}

// Qt's override cursors stack, so the flag makes each push match exactly one pop.
void TfmMain::setBusyCursor(bool busy) {
  if (busy == busyCursor_) return;
  busyCursor_ = busy;
  if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
  else QApplication::restoreOverrideCursor();
}

// A negative percent ends the work. The first report of a work saves the gauge's value and
// visibility and pushes a wait cursor, and the end puts them back. A download gauge at 40 returns
// to 40 once a file's work has ended.
void TfmMain::workProgress(int percent) {
  if (percent < 0) {
    if (!workShowing_) return;
    workShowing_ = false;
    Gauge->setValue(gaugeValue_);
    Gauge->setVisible(gaugeWasVisible_);
    QApplication::restoreOverrideCursor();
    return;
  }
  if (!workShowing_) {
    workShowing_ = true;
    gaugeWasVisible_ = !Gauge->isHidden();
    gaugeValue_ = Gauge->value();
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  Gauge->setVisible(true);
  Gauge->setValue(percent);
  // Paints and timers run; the user's input waits until the work is done.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// A missing picture returns false and leaves the current one. lower() keeps the picture behind the
// tool panel and pages.
bool TfmMain::setPicture(const std::string& name) {
  QPixmap picture;
  if (!vx::loadPicture(name, picture)) return false;
  imgBackground->setPixmap(picture);
  imgBackground->resize(picture.size());
  imgBackground->lower();
  return true;
}

void TfmMain::FormResize() {
  QWidget* client = centralWidget();
  if (!client) return;
  // The picture is centred and may hang over the edges: a client 751 wide with a 600-wide picture
  // puts it at 75, and a 500-wide client puts it at -50.
  int left = (client->width() - imgBackground->width()) / 2;
  int top = (client->height() - imgBackground->height()) / 2;
  imgBackground->move(left, top);
  if (auto* online = dynamic_cast<TOnlineControls*>(OnlineForm)) online->Dock();
}

void TfmMain::setVisible(bool visible) {
  // On the first showing only, a window with an explicit position is fitted onto the screen;
  // otherwise it is centred.
  if (visible && !placed_ && isWindow()) {
    placed_ = true;
    if (testAttribute(Qt::WA_Moved)) vx::fitToScreen(this);
    else vx::centreOn(this, vx::screenRoom(this));
  }
  QMainWindow::setVisible(visible);
}

void TfmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FormResize();
}

void TfmMain::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (isActiveWindow())
    if (auto* online = dynamic_cast<TOnlineControls*>(OnlineForm)) online->Dock();
}

// ------------------------------------------------------------------ pages

TTabSheet* TfmMain::page(int index) const { return qobject_cast<TTabSheet*>(PageControl->widget(index)); }

int TfmMain::pageCount() const { return PageControl->count(); }

// Without a current page the index is -1, widget() returns null, and so do activeSheet and
// activeView.
TTabSheet* TfmMain::activeSheet() const { return page(PageControl->currentIndex()); }

TDataForm* TfmMain::activeView() const {
  TTabSheet* sheet = activeSheet();
  return sheet ? sheet->Tag : nullptr;
}

std::string TfmMain::panelText(int panel) const { return vx::fromQ(StatusPanels[panel]->text()); }

void TfmMain::closeSheet(TTabSheet* sheet) {
  int index = PageControl->indexOf(sheet);
  // removeTab only takes the page out of the tab control, so the sheet is deleted here.
  if (index >= 0) PageControl->removeTab(index);
  delete sheet;  // the view goes with its page and releases its record
}

void TfmMain::closeAllPages() {
  while (PageControl->count() > 0) closeSheet(page(PageControl->count() - 1));
  UpdatePageControl();
}

// A file that does not exist is replaced without asking; otherwise only Yes allows it.
bool TfmMain::mayReplace(const std::string& path) {
  if (!fileExists(path)) return true;
  std::string question;
  kw::formatString(question, "%s \nalredy exist.\nDo you want to replace them ?",
                   kw::printableText(vx::displayName(path), kShownPath).c_str());
  return vx::ui().messageBox(vx::TMsgKind::Warning, question, vx::mbYes | vx::mbNo, this) == vx::mrYes;
}

// Returns false when the dialog is cancelled, the replace is refused, or the save fails (its error
// already shown). The close prompts use this to keep the page.
bool TfmMain::saveView(TDataForm* view, const std::string& proposed) {
  vx::TFileDialog dialog = dlgSaveData;
  dialog.fileName = proposed;
  dialog.initialDir = vx::dataFolder();
  if (!vx::ui().saveFile(dialog, this)) return false;
  vx::rememberDataFolder(dialog.fileName);
  if (!mayReplace(dialog.fileName)) return false;
  try {
    view->save(dialog.fileName);
  } catch (const std::exception& e) {
    showException(e);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ document commands

void TfmMain::placeRecord(verdanix::TVxData* record, const std::string* caption) {
  TDataForm* active = activeView();
  bool merged = false;
  // With Add to opened set and a view open, the record is offered to that view. If the view does
  // not take it, the record gets a new page, and the caption is used only for a new page. Callers
  // release their own reference afterwards.
  if (vx::generalSettings().IsAddToOpened() && active) merged = active->addData(record);
  if (!merged) {
    TDataForm* view = Data->NewDataForm(record);
    if (caption) view->setCaption(*caption);
    AddPage(view);
  } else if (activeSheet()) {
    activeSheet()->update();
  }
}

void TfmMain::btOpenClick() {
  guarded([&] {
    vx::TFileDialog dialog = dlgOpenData;
    dialog.initialDir = vx::dataFolder();
    if (!vx::ui().openFile(dialog, this)) return;
    vx::rememberDataFolder(dialog.fileName);
    TWorkProgress work;  // reading the file and making or merging its view
    // The box names the file and says what is wrong with it in words; the reader's own
    // message went to the log when it was raised.
    const std::string caption = vx::displayName(dialog.fileName);
    // rfind gives npos when there is no '/', and npos plus 1 wraps to 0, so the whole name is
    // kept: "/data/run1.dat" gives "run1.dat", "run1.dat" stays itself.
    const std::string shown = kw::printableText(caption.substr(caption.rfind('/') + 1), kShownName);
    verdanix::TDataFileRead read = verdanix::readDataFile(dialog.fileName);
    verdanix::TVxData* record = read.record;
    if (!record) {
      kw::logPrint("Load of '%s' failed\n", dialog.fileName.c_str());
      vx::ui().messageBox(vx::TMsgKind::Warning, verdanix::dataFileFaultText(read, shown), vx::mbOK, this);
      return;
    }
    try {
      placeRecord(record, &caption);
    } catch (const std::exception& e) {
      kw::logPrint("Load of '%s' failed: %s\n", dialog.fileName.c_str(), e.what());
      // A file that was read but could not be placed is reported as damaged.
      read.fault = verdanix::TDataFileFault::damaged;
      vx::ui().messageBox(vx::TMsgKind::Warning, verdanix::dataFileFaultText(read, shown), vx::mbOK, this);
    }
    // The reader's reference is released whether or not the record was placed.
    record->release();
    UpdateMenu();
    UpdatePageControl();
  });
}

void TfmMain::meSaveClick() {
  guarded([&] {
    TDataForm* view = activeView();
    if (!view) return;
    vx::TFileDialog dialog = dlgSaveData;
    dialog.initialDir = vx::dataFolder();
    if (!vx::ui().saveFile(dialog, this)) return;
    vx::rememberDataFolder(dialog.fileName);
    if (!mayReplace(dialog.fileName)) return;
    view->save(dialog.fileName);
    // The tab's text becomes the saved path. A failed save throws to guarded before this line, so
    // the old text stays.
    PageControl->setTabText(PageControl->currentIndex(), vx::pathToQ(dialog.fileName));
  });
}

void TfmMain::meCloseClick() {
  guarded([&] {
    TTabSheet* sheet = activeSheet();
    if (!sheet) return;
    if (sheet->Tag && sheet->Tag->isModified()) {
      std::string question;
      kw::formatString(question, "Save data \"%s\"", vx::fromQ(PageControl->tabText(PageControl->currentIndex())).c_str());
      // No closes without saving, Cancel keeps the page, and Yes saves first.
      int answer = vx::ui().messageBox(vx::TMsgKind::Confirmation, question, vx::mbYes | vx::mbNo | vx::mbCancel, this);
      if (answer == vx::mrCancel) return;
      // A save that was asked for and did not happen keeps the page.
      if (answer == vx::mrYes && !saveView(sheet->Tag, "")) return;
    }
    closeSheet(sheet);
    UpdateMenu();
    UpdatePageControl();
  });
}

void TfmMain::meCloseAllClick() {
  guarded([&] {
    // Pages go from the last one, and each changed page becomes current so the prompt's page is
    // visible. Cancel or a failed save stops the loop: pages already closed stay closed, the rest
    // stay open.
    for (int i = PageControl->count() - 1; i >= 0; --i) {
      TTabSheet* sheet = page(i);
      if (sheet->Tag && sheet->Tag->isModified()) {
        PageControl->setCurrentIndex(i);
        std::string question;
        kw::formatString(question, "Save data \"%s\"", vx::fromQ(PageControl->tabText(i)).c_str());
        int answer = vx::ui().messageBox(vx::TMsgKind::Confirmation, question, vx::mbYes | vx::mbNo | vx::mbCancel, this);
        if (answer == vx::mrCancel) break;
        if (answer == vx::mrYes && !saveView(sheet->Tag, "")) break;
      }
      closeSheet(sheet);
    }
    UpdateMenu();
    UpdatePageControl();
  });
}

bool TfmMain::FormCloseQuery() {
  int state = Device ? Device->state() : stIdle;
  // A record in transit is never discarded unasked: the window stays until the transfer ends,
  // and says so, so that the refusal is not taken for a hang.
  if (state == stDownload || state == stUpload) {
    StatusPanels[2]->setText(state == stDownload ? "Cannot close during download" : "Cannot close during upload");
    return false;
  }
  for (int i = 0; i < PageControl->count(); ++i) {
    TTabSheet* sheet = page(i);
    if (!sheet->Tag || !sheet->Tag->isModified()) continue;
    std::string question;
    kw::formatString(question, "Save data \"%s\"", vx::fromQ(PageControl->tabText(i)).c_str());
    int answer = vx::ui().messageBox(vx::TMsgKind::Confirmation, question,
                                     vx::mbYes | vx::mbNo | vx::mbCancel | vx::mbNoToAll, this);
    // No to all closes the window without asking about the remaining pages.
    if (answer == vx::mrNoToAll) return true;
    if (answer == vx::mrCancel || (answer == vx::mrYes && !saveView(sheet->Tag, ""))) {
      // The page in question becomes current so the user sees what kept the window open.
      PageControl->setCurrentIndex(i);
      return false;
    }
  }
  return true;
}

void TfmMain::closeEvent(QCloseEvent* event) {
  // A record still being read or made stays until its work is done (the window repaints
  // meanwhile, so a close can arrive in the middle of it).
  if (workShowing_) {
    event->ignore();
    return;
  }
  bool allowed = false;
  // The query's own exceptions become a box, and allowed stays false, so an error keeps the window
  // open.
  guarded([&] { allowed = FormCloseQuery(); });
  if (!allowed) {
    event->ignore();
    return;
  }
  // The online window goes with the program: a parentless window left open would keep the
  // program running after its main window has gone.
  FormDestroy();
  event->accept();
}

void TfmMain::meExportClick() {
  guarded([&] {
    if (TDataForm* view = activeView()) view->exportData();
  });
}

void TfmMain::meExportJSONClick() {
  guarded([&] {
    TDataForm* view = activeView();
    if (!view) return;
    vx::TFileDialog dialog = ExportDlg;
    dialog.initialDir = vx::dataFolder();
    if (!vx::ui().saveFile(dialog, this)) return;
    vx::rememberDataFolder(dialog.fileName);
    if (!mayReplace(dialog.fileName)) return;
    std::string text = view->exportJSON();
    // Only ASCII 'A' to 'Z' are lowered, also inside string values; bytes of other UTF-8
    // characters are not in that range and pass through.
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    kw::TUtf8FStream out(dialog.fileName);
    out.write(text.data(), static_cast<int>(text.size()));
    out.close();
    // The notice counts what the view left out: one gives "1 measurement could not be exported and
    // was left out".
    if (int left = view->jsonLeftOut()) {
      std::string notice;
      kw::formatString(notice, "%d %s could not be exported and %s left out (see the log file).", left,
                       left == 1 ? "measurement" : "measurements", left == 1 ? "was" : "were");
      vx::ui().messageBox(vx::TMsgKind::Warning, notice, vx::mbOK, this);
    }
  });
}

void TfmMain::meExitClick() { close(); }

void TfmMain::meSettingsClick() {
  // Without the Settings dialog the command does nothing; otherwise the dialog is centred on this
  // window and shown modally.
  if (!fmGeneral) return;
  vx::centreOn(fmGeneral, frameGeometry());
  vx::ui().showModal(fmGeneral);
}

void TfmMain::meAboutClick() {
  if (!fmAbout) return;
  vx::centreOn(fmAbout, frameGeometry());
  vx::ui().showModal(fmAbout);
}

// ------------------------------------------------------------------ device and GPS commands

void TfmMain::downloadProgress(int percent) {
  Gauge->setValue(percent);
  // The gauge is repainted at once. Unlike workProgress, user input is processed here too.
  QApplication::processEvents();
}

void TfmMain::tellEraseReport() {
  if (!Device->eraseReport().empty())
    vx::ui().messageBox(vx::TMsgKind::Warning, Device->eraseReport(), vx::mbOK, this);
}

void TfmMain::btDownloadClick() {
  if (!Device) return;
  // The watch is stopped before the download and restarted at the end, whatever the outcome,
  // because guarded catches every exception.
  Device->stopWatch();
  Gauge->setValue(0);
  Device->setState(stDownload);
  // What the line is doing, while a block is asked again, stands in place of "Download data".
  Device->setLineNote([this](const std::string& note) {
    StatusPanels[2]->setText(note.empty() ? QString("Download data") : vx::toQ(note));
    QApplication::processEvents();
  });
  guarded([&] {
    // There are three outcomes: a record, which is placed and released; an image that makes no
    // record; or neither, where the failure cause, or an unsupported version, is reported.
    verdanix::TVxData* record = Device->download([this](int p) { downloadProgress(p); });
    // The download wrote the image to output.bin before anything else.
    if (record) {
      try {
        placeRecord(record, nullptr);
      } catch (const std::exception&) {
        vx::ui().messageBox(vx::TMsgKind::Warning, "Data in device are corrupted", vx::mbOK, this);
      }
      record->release();
      // The data are in; an erase that was asked for and did not happen is said.
      tellEraseReport();
    } else if (const std::vector<unsigned char>& image = Device->device()->unreadImage(); !image.empty()) {
      // The transfer went well but the image makes no record: its bytes are in output.bin.
      // The instrument's memory is said right after, with the bytes no two readings agree on.
      vx::ui().messageBox(vx::TMsgKind::Warning, "Data in device are corrupted", vx::mbOK, this);
      tellEraseReport();
    } else {
      // A known cause is what happened; without one the record format is not supported.
      std::string cause = Device->failureCause();
      vx::ui().messageBox(vx::TMsgKind::Error,
                          cause.empty() ? "Unsupported device version: " + Device->version()
                                        : cause + "\nNothing was downloaded; the instrument still holds its data.",
                          vx::mbOK, this);
    }
  });
  // Whatever happened, the device is idle again and watched.
  Device->setLineNote(nullptr);
  Device->setState(stIdle);
  Device->startWatch();
}

void TfmMain::meDebugFileClick() {
  if (!Device) return;
  vx::TFileDialog dialog = dlgOpenBin;
  if (!vx::ui().openFile(dialog, this)) return;
  // What went wrong is the file's: the box names it (the instrument is not involved).
  const std::string display = vx::displayName(dialog.fileName);
  const std::string file =
      "The file \"" + kw::printableText(display.substr(display.rfind('/') + 1), kShownName) + "\"";
  auto tell = [&](const std::string& text) { vx::ui().messageBox(vx::TMsgKind::Warning, text, vx::mbOK, this); };
  {
    int fd = ::open(dialog.fileName.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // The file is opened only to learn why it may be unusable. A failed open or fstat gives its
    // errno, and a directory gives EISDIR.
    const int error = fd < 0 ? errno : (::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0));
    if (fd >= 0) ::close(fd);
    if (error != 0) {
      kw::logPrint("Debug File: '%s' cannot be opened: %s\n", dialog.fileName.c_str(), std::strerror(error));
      tell(file + " cannot be opened: " + std::strerror(error) + ".");
      return;
    }
    // An empty image holds no measurement: no page opens and none is marked changed.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      kw::logPrint("Debug File: '%s' is empty\n", dialog.fileName.c_str());
      tell(file + " is empty: nothing was opened.");
      return;
    }
  }
  try {
    verdanix::TVxData* record = Device->loadImageFile(dialog.fileName);
    if (!record) kw::throwError("TfmMain::meDebugFileClick -> no record");
    try {
      placeRecord(record, nullptr);
    } catch (...) {
      record->release();
      throw;
    }
    record->release();
  } catch (const std::exception& e) {
    kw::logPrint("Debug File: '%s' not opened: %s\n", dialog.fileName.c_str(), e.what());
    tell(file + " is not a memory image that can be read: nothing was opened.");
  }
  UpdateMenu();
  UpdatePageControl();
}

void TfmMain::meEraseClick() {
  if (!Device) return;
  // The instrument may hold the only copy of its measurements: nothing goes unasked.
  if (vx::ui().messageBox(vx::TMsgKind::Warning, "Erase all data in the instrument?",
                          vx::mbYes | vx::mbNo | vx::mbDefaultNo, this) != vx::mrYes)
    return;
  Device->stopWatch();
  // thrown turns false only when memoryErase returned. A throw leaves it true, and guarded has
  // shown that error, so no second box appears.
  bool erased = false, thrown = true;
  guarded([&] {
    erased = Device->memoryErase();
    thrown = false;
  });
  // The watch restarts whether the erase succeeded, was refused or threw.
  Device->startWatch();
  // After a Yes the user takes silence for an empty instrument: a refused erase is said (an
  // error that was thrown has had its box already).
  if (!erased && !thrown)
    vx::ui().messageBox(vx::TMsgKind::Error,
                        Device->device()->eraseUnknown()
                            ? Device->device()->failureCause()
                            : "The instrument's memory was not erased.\nIts measurements are still in it.",
                        vx::mbOK, this);
}

void TfmMain::OnlineFormDestroy() { OnlineForm = nullptr; }

void TfmMain::meOnlineControlClick() {
  if (!Device) return;
  // The command toggles: a second use deletes the open online window.
  if (OnlineForm) {
    QWidget* window = OnlineForm;
    OnlineForm = nullptr;
    delete window;
    return;
  }
  Device->stopWatch();
  guarded([&] {
    verdanix::TOnlineWindow* made = Device->createOnlineWindow();
    if (auto* window = dynamic_cast<QWidget*>(made)) {
      OnlineForm = window;
      // Closing the window deletes it, and its destroyed signal clears OnlineForm only while that
      // still names this window.
      window->setAttribute(Qt::WA_DeleteOnClose, true);
      connect(window, &QObject::destroyed, this, [this, window] {
        if (OnlineForm == window) OnlineFormDestroy();
      });
      window->show();
      UpdateMenu();
      FormResize();
    } else {
      // An online window that is not a QWidget cannot be shown here and is deleted.
      delete made;
    }
  });
  Device->startWatch();
}

void TfmMain::FormDestroy() {
  if (!OnlineForm) return;
  QWidget* window = OnlineForm;
  OnlineForm = nullptr;
  // Disconnecting first keeps the deletion from calling back into this window, which matters when
  // the destructor runs this.
  QObject::disconnect(window, &QObject::destroyed, this, nullptr);
  delete window;
}

std::string TfmMain::findGPSFile() {
  for (const vx::TDrive& drive : vx::driveSource().drives()) {
    if (!isGpsSearchDrive(drive)) continue;
    std::string hit;
    // On each drive the search tries gpslog.dat in any case, then the first .EVR file, then the
    // GPX path. The first drive with a hit wins.
    std::string name = vx::findEntryNoCase(drive.root, "gpslog.dat");
    if (!name.empty()) hit = drive.root + name;
    if (hit.empty()) {
      name = vx::findFirstWithSuffix(drive.root, ".EVR");
      if (!name.empty()) hit = drive.root + name;
    }
    if (hit.empty()) hit = vx::resolveNoCase(drive.root, "Garmin/GPX/Current/Current.gpx");
    if (!hit.empty()) {
      kw::logPrint("find file with gps information %s\n", drive.root.c_str());
      return hit;
    }
  }
  return {};
}

// Returns a track only when the file opens and loads. Otherwise the track is released, the error
// is logged, and null is returned; the caller owns what it gets.
verdanix::TGPSData* TfmMain::ReadGPSFile(const std::string& fileName) {
  auto* track = new verdanix::TGPSData();
  try {
    kw::TFStream stream(fileName, "rb");
    if (track->loadFile(&stream)) return track;
  } catch (const std::exception& e) {
    kw::logPrint("ReadGPSFile -> %s\n", e.what());
  }
  track->release();
  return nullptr;
}

verdanix::TGPSData* TfmMain::LoadGPSData() {
  std::string name = findGPSFile();
  return name.empty() ? nullptr : ReadGPSFile(name);
}

void TfmMain::meAttachGPSFileClick() {
  // Each step sets the text its failure would show before trying, so any early return reports the
  // step it stopped at.
  INFORM inform;
  inform.text = "Can not find ActivePage";
  TDataForm* view = activeView();
  if (!view) return;
  const std::string name = findGPSFile();
  // The reference is released when the command ends, on every path.
  kw::TRef<verdanix::TGPSData> track(name.empty() ? nullptr : ReadGPSFile(name));
  inform.text = "Can not find file with GPS information";
  if (name.empty()) {
    // Where it was looked for.
    std::vector<std::string> roots;
    for (const vx::TDrive& drive : vx::driveSource().drives())
      if (isGpsSearchDrive(drive)) roots.push_back(drive.root);
    if (roots.empty()) {
      inform.text += "\nNo drive with a medium was found to look on.";
      return;
    }
    inform.text += "\nLooked for gpslog.dat, *.EVR and Garmin/GPX/Current/Current.gpx on:";
    constexpr size_t kShownRoots = 6;
    for (size_t i = 0; i < roots.size() && i < kShownRoots; ++i)
      inform.text += "\n" + kw::printableText(vx::displayName(roots[i]), kShownPath);
    // At most 6 roots are listed: 9 roots show 6 and then "and 3 more".
    if (roots.size() > kShownRoots) inform.text += "\nand " + std::to_string(roots.size() - kShownRoots) + " more";
    return;
  }
  const std::string shownFile = kw::printableText(vx::displayName(name), kShownPath);
  if (!track) {
    // Found, and not read: why, in words.
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // The same probe as Debug File tells an unreadable file apart from one that holds no readable
    // track.
    const int error = fd < 0 ? errno : (::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0));
    if (fd >= 0) ::close(fd);
    inform.text = "The GPS file " + shownFile +
                  (error ? std::string(" cannot be read: ") + std::strerror(error) + "."
                         : std::string(" was found but holds no GPS track that can be read."));
    return;
  }
  inform.ok = true;
  inform.text = "GPS file with information is Empty";
  // A view that is not a TVerdanixForm16 has no measurements to count, so the counts show 0.
  auto* record = dynamic_cast<TVerdanixForm16*>(view);
  if (track->isEmpty()) {
    std::string summary;
    kw::formatString(summary, "\nGPS points: 0, measurements matched: 0 of %d",
                     record ? static_cast<int>(record->datasets().size()) : 0);
    inform.text += summary;
    return;
  }
  // The measurements with a position, before and after.
  auto positioned = [&] {
    int n = 0;
    if (record)
      for (verdanix::TTavoDataset* dataset : record->datasets()) n += dataset->findItem<verdanix::TGPSdata>() ? 1 : 0;
    return n;
  };
  const int before = positioned();
  bool attached = false;
  try {
    attached = view->attachGPS(track.get());
  } catch (const std::exception& e) {
    kw::logPrint("Attach GPS failed: %s\n", e.what());
  }
  inform.ok = attached;
  inform.text = attached ? "GPS information added" : "Can not find GPS section";
  if (attached && record && !record->datasets().empty()) {
    const int measurements = static_cast<int>(record->datasets().size());
    // Only positions gained count: with 10 measurements, 3 placed before and 7 after, the text
    // says "4 of 10 measurements got a position".
    const int got = positioned() - before;
    std::string text;
    if (got > 0) {
      kw::formatString(text, "GPS information added\n%d of %d %s got a position.", got, measurements,
                       measurements == 1 ? "measurement" : "measurements");
    } else if (before == measurements) {
      kw::formatString(text, "GPS information added\nEvery measurement already had a position.");
    } else {
      // The points are kept with the record; none lies near enough to a measurement.
      inform.warn = true;
      kw::formatString(text,
                       "No measurement matched the GPS file: none got a position.\n"
                       "None of the %d measurements lies within %d s of one of its %d GPS points.",
                       measurements - before, verdanix::TGPSData::kNearSeconds, track->count());
    }
    inform.text = text;
  }
  view->update();
}

void TfmMain::meDeviceIDClick() {
  if (!Device) return;
  guarded([&] {
    // If search throws, guarded shows the error and the flag stays as it was.
    Device->search();
    // Set once the search has begun: its start drops the old device object, which is no end.
    searchAsked_ = true;
  });
}

void TfmMain::meUpdateFirmwareClick() {
  if (!Device) return;
  if (vx::ui().messageBox(vx::TMsgKind::Warning,
                          "Incorect use of this function may cause malfunction of the device.\n"
                          "                         Proceed with caution.",
                          vx::mbOK | vx::mbCancel, this) != vx::mrOk)
    return;
  Device->stopWatch();
  vx::TFileDialog dialog = dlgOpenBxn;
  dialog.initialDir = firmwareFolder();
  if (!vx::ui().openFile(dialog, this)) {
    Device->startWatch();
    return;
  }
  // The folder is remembered as soon as a file is chosen, even if the next prompt is cancelled.
  rememberFirmwareFolder(dialog.fileName);
  // The instrument's memory goes with the update: only a deliberate OK starts it, never Enter.
  if (vx::ui().messageBox(vx::TMsgKind::Warning, "All data will be lost",
                          vx::mbOK | vx::mbCancel | vx::mbDefaultCancel, this) == vx::mrOk) {
    Device->setState(stUpload);
    bool ok = false;
    std::string cause;
    try {
      ok = Device->uploadFirmwareFile([this](int p) { downloadProgress(p); }, dialog.fileName);
      // A cause is read only when the upload returns false; a throw is logged and ends with the
      // plain "Programming failed.".
      if (!ok) cause = Device->failureCause();
    } catch (const std::exception& e) {
      kw::logPrint("Firmware upload failed: %s\n", e.what());
      ok = false;
    }
    // The device is reset and set idle after every upload attempt, before the result is shown.
    guarded([&] { Device->reset(); });
    Device->setState(stIdle);
    vx::ui().messageBox(ok ? vx::TMsgKind::Information : vx::TMsgKind::Error,
                        ok ? "Programming completed successfully."
                           : (cause.empty() ? "" : cause + "\n") + std::string("Programming failed."),
                        vx::mbOK | vx::mbStayOnTop, this);
  }
  // The search runs after the file was chosen, whether or not the upload was confirmed; only a
  // cancelled file dialog restarts the watch instead.
  guarded([&] { Device->search(); });
}
