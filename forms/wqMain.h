#pragma once
// The main window: documents as pages, the commands, the device's state in the status bar.
#include <QMainWindow>
#include <string>

#include "vxOnlineControls.h"
#include "vxUi.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QTabWidget;
class QToolButton;
class TDataForm;
class TDevice;

namespace verdanix {
class TGPSData;
class TVxData;
}  // namespace verdanix

// A page of the page control; its Tag is the view shown on it.
class TTabSheet : public QWidget {
  Q_OBJECT
public:
  explicit TTabSheet(QWidget* parent = nullptr) : QWidget(parent) {}
  TDataForm* Tag = nullptr;
};

class TfmMain : public QMainWindow {
  Q_OBJECT
public:
  explicit TfmMain(QWidget* owner = nullptr);
  ~TfmMain() override;

  // Menus, status and pages now and on every change of the device module.
  void AttachDevice();
  void DeviceChange();
  void UpdateMenu();
  void UpdateStatus();
  void UpdatePageControl();
  void AddPage(TDataForm* view);
  // Destroys every page and its view, asking nothing (shut-down).
  void closeAllPages();
  // Destroys the online window, if one is open (shut-down, before the device module goes:
  // the window uses the device's port).
  void closeOnlineForm() { FormDestroy(); }
  static std::string getProgramName();

  // The progress of a transfer: the gauge and a turn of the event loop.
  void downloadProgress(int percent);
  verdanix::TGPSData* LoadGPSData();
  std::string findGPSFile();
  verdanix::TGPSData* ReadGPSFile(const std::string& fileName);

  // Controls, named as the program knows them.
  QWidget* Panel1;
  QToolButton* btDownload;
  QToolButton* btOpen;
  QToolButton* btSave;
  QToolButton* btExport;
  QTabWidget* PageControl;
  QLabel* imgBackground;
  QProgressBar* Gauge;
  QLabel* StatusPanels[4];
  QAction *meLoad, *meSave, *meExport, *meExportJSON, *meClose, *meCloseAll, *meExit;
  QAction *meDownload, *meErase, *meOnlineControl, *meAttachGPSFile, *meDebugFile;
  QAction *meDeviceID, *meUpdateFirmware, *meSettings, *meAbout;

  vx::TFileDialog dlgOpenData, dlgSaveData, dlgOpenBxn, ExportDlg, dlgOpenBin;

  // The open online window, or null.
  QWidget* OnlineForm = nullptr;

  // The active page's view, or null.
  TDataForm* activeView() const;
  TTabSheet* activeSheet() const;
  int pageCount() const;
  TTabSheet* page(int index) const;
  std::string panelText(int panel) const;

public slots:
  void btOpenClick();
  void meSaveClick();
  void meExportClick();
  void meExportJSONClick();
  void meCloseClick();
  void meCloseAllClick();
  void meExitClick();
  void btDownloadClick();
  void meEraseClick();
  void meOnlineControlClick();
  void meAttachGPSFileClick();
  void meDebugFileClick();
  void meDeviceIDClick();
  void meUpdateFirmwareClick();
  void meSettingsClick();
  void meAboutClick();

  // The first showing opens the window centred within its screen's room for windows, shrunk
  // to fit where the screen is smaller than the window.
  void setVisible(bool visible) override;

protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

private:
  // The close query: false refuses the close.
  bool FormCloseQuery();
  void FormResize();
  void FormDestroy();
  void OnlineFormDestroy();
  // Asks for a file and saves the view there; false when nothing was saved.
  bool saveView(TDataForm* view, const std::string& proposed);
  // "%s \nalredy exist.\nDo you want to replace them ?": true when the path may be written.
  bool mayReplace(const std::string& path);
  // After a download: why the erase that was asked for did not happen, and the bytes no two
  // readings agree on (nothing when it happened or was not asked for).
  void tellEraseReport();
  // Hands a new record to the active view or to a new page.
  void placeRecord(verdanix::TVxData* record, const std::string* caption);
  void closeSheet(TTabSheet* sheet);
  void setBusyCursor(bool busy);
  // A long load, merge or opening of a record (percent, -1 at its end): busy cursor and the
  // gauge, and a window that repaints meanwhile.
  void workProgress(int percent);
  bool setPicture(const std::string& name);
  // Runs a command; what it throws is shown in the standard error box.
  template <class F>
  void guarded(F&& work);

  // After a search that found nothing: the ports refused for lack of access rights; after a
  // Device ID also that no instrument answered, and where it was looked for.
  void reportRefusedPorts();

  int lastState_ = 2;
  bool searchAsked_ = false;  // the running search is the user's Device ID
  bool busyCursor_ = false;
  bool closing_ = false;
  bool placed_ = false;
  bool workShowing_ = false, gaugeWasVisible_ = false;
  int gaugeValue_ = 0;
};

// The standard error box for an exception that ends a command.
void showException(const std::exception& e);

extern TfmMain* fmMain;
