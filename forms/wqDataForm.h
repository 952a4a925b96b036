#pragma once
// A document of the main window: the view of one record.
#include <QWidget>
#include <string>

namespace verdanix {
class TVxData;
class TGPSData;
}  // namespace verdanix

class TDataForm : public QWidget {
  Q_OBJECT
public:
  using QWidget::QWidget;
  ~TDataForm() override = default;

  virtual bool isModified() = 0;
  // Writes the record to a data file; the record is no longer modified.
  virtual void save(const std::string& path) = 0;
  // The text export with its dialog.
  virtual void exportData() = 0;
  // The JSON text of all measurements.
  virtual std::string exportJSON() = 0;
  // How many measurements the last exportJSON left out because they could not write
  // themselves.
  virtual int jsonLeftOut() const { return 0; }
  // Merges another record into the shown one; false when it was not merged.
  virtual bool addData(verdanix::TVxData* record) = 0;
  virtual verdanix::TVxData* data() = 0;
  // Adds a track's points to the record and matches them to the measurements.
  virtual bool attachGPS(verdanix::TGPSData* track) { return false; }

  // The caption (Windows-1252).
  std::string caption() const;
  void setCaption(const std::string& text);
};
