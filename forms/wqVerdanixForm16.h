#pragma once
// The record view: one record shown as a grid with one column per measurement (the items
// draw themselves into the cells), a notes page and one chart page per measurement name.
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <map>
#include <string>
#include <vector>

#include "items/kwTavoData.h"
#include "wqDataForm.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QTabWidget;
class QTableView;
class TFrameGraf;
class TGrafSeries;
class TVerdanixForm16;

namespace vx {
class MeasureCanvas;
}

namespace verdanix {
class TVerdanixRecord16;
class TPData;
}  // namespace verdanix

// The grid's cells: row texts and the description as edit text, computed when asked for.
class TGridModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit TGridModel(TVerdanixForm16* view);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // The view's dataset list changed.
  void reload();

private:
  TVerdanixForm16* view_;
  int columns_ = 0;
};

// Paints every cell through the view's GridDrawCell on a canvas over the painter.
class TGridDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  explicit TGridDelegate(TVerdanixForm16* view);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;

private:
  TVerdanixForm16* view_;
};

// The header column ("Index", "Time", "Value", "Description"), which stays in place while
// the measurements scroll.
class TGridHeader : public QHeaderView {
  Q_OBJECT
public:
  explicit TGridHeader(TVerdanixForm16* view);

protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
  TVerdanixForm16* view_;
};

class TVerdanixForm16 : public TDataForm {
  Q_OBJECT
public:
  // Builds the view of the record and takes one reference on it; a parse error of the
  // record leaves the constructor as an exception and takes no reference.
  TVerdanixForm16(QWidget* owner, verdanix::TVerdanixRecord16* record);
  ~TVerdanixForm16() override;

  bool isModified() override;
  void save(const std::string& path) override;
  void exportData() override;
  std::string exportJSON() override;
  int jsonLeftOut() const override { return jsonLeftOut_; }
  bool addData(verdanix::TVxData* record) override;
  verdanix::TVxData* data() override;
  bool attachGPS(verdanix::TGPSData* track) override;

  // What a chart page holds and what a curve's legend entry is.
  struct TGraphPage {
    TFrameGraf* frame = nullptr;
    QWidget* sheet = nullptr;
  };
  struct TLegendEntry {
    TFrameGraf* frame = nullptr;
    TGrafSeries* series = nullptr;
    QWidget* sheet = nullptr;
    // The entry's check box (made when asked for while its page was never shown).
    QCheckBox* box() const;
  };

  verdanix::TVerdanixRecord16* record() const { return record_; }
  const verdanix::TDataList& datasets() const { return datasets_; }
  const std::map<std::string, TGraphPage>& graphPages() const { return graphs_; }
  const std::map<verdanix::TTavoDataset*, TLegendEntry>& legendEntries() const { return legends_; }
  // The text of a grid cell (column 0 is the header column); empty for drawn cells.
  std::string cellText(int column, int row) const;
  // The grid's current column in the grid's numbering (0 the header column, -1 none).
  int currentColumn() const;
  void setCurrentColumn(int column);

  // The default height of a grid row, and the Value row's least height on a small window.
  static constexpr int kRowHeight = 24;
  static constexpr int kMinValueRowHeight = kRowHeight;
  // The width of a measurement's column where its texts fit in it.
  static constexpr int kColumnWidth = 120;
  // The height the Value row needs to show every measurement whole (the row is never lower:
  // the grid scrolls when the window is too short for it).
  int valueRowNeed() const { return valueRowNeed_; }

  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QTableView* Grid;
  QWidget* TabSheet2;
  QPlainTextEdit* Notes;
  // Below the notes, shown from the first letter the stored notes cannot hold on: says that
  // such letters are stored, and shown, as "?".
  QLabel* NotesNotice;

  // Paints one cell; column 0 is the header column.
  void GridDrawCell(QPainter* painter, int column, int row, const QRect& rect, bool focused);
  void TabSheet1Resize();
  std::string GridGetEditText(int column, int row);
  void GridSetEditText(int column, int row, const std::string& text);
  void GridMouseDown(Qt::MouseButton button, int x, int y);
  void GridMouseMove(int x, int y);
  void GridMouseUp(int x, int y);
  // From the grid: the current column's chart page; from a chart: the "Data" page.
  void GridDblClick(bool fromChart = false);
  void NotesExit();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Finishes a measurement: its GPS fix, its place in the list, its evaluation and curves.
  virtual void flushDataset(verdanix::TTavoDataset* dataset);

private:
  void visitRecord(verdanix::TVxData* record);
  void matchGPS(verdanix::TTavoDataset* dataset);
  void fillGrid();
  // Every column at least as wide as its widest cell text and what its measurement draws;
  // the Value row's need from the tallest measurement.
  void fitGrid();
  void fitColumn(size_t index, vx::MeasureCanvas& canvas);
  // Fits the columns about to be shown that were not fitted yet, or whose measurements got
  // items since (a GPS fix).
  void fitShownColumns();
  // How many columns are fitted when the grid is filled; the others when first shown.
  static constexpr size_t kFittedAhead = 256;
  void showNotes();
  // The notes are stored as Windows-1252 text: a character it lacks becomes "?" in the editor
  // as it is typed or pasted, as it will be in the file. Returns the first one replaced.
  QString keepStorableNotes();
  void addGraph(verdanix::TTavoDataset* dataset, std::vector<int>* times, std::vector<int>* values);
  // Adds an item to the dataset being built; an item before the first time record is dropped.
  void addItem(verdanix::TTavoItem* item);
  void deleteDataset(verdanix::TTavoDataset* dataset);
  void removeGraphsFrom(size_t firstDataset);

  verdanix::TVerdanixRecord16* record_ = nullptr;
  verdanix::TDataList datasets_;
  std::map<std::string, TGraphPage> graphs_;
  std::map<verdanix::TTavoDataset*, TLegendEntry> legends_;
  TFrameGraf* currentFrame_ = nullptr;
  QWidget* currentSheet_ = nullptr;
  verdanix::TTavoDataset* building_ = nullptr;
  verdanix::TPData* currentPData_ = nullptr;
  int dragX_ = 0, dragY_ = 0, dragOffset_ = 0;
  bool dragging_ = false;
  TGridModel* model_ = nullptr;
  bool showingNotes_ = false;
  bool fixingNotes_ = false;
  int jsonLeftOut_ = 0;
  friend class TGridModel;
  // Per column: the measurement and the number of its items when it was fitted, its width and
  // the height its Value cell needs.
  struct TFit {
    verdanix::TTavoDataset* dataset = nullptr;
    size_t items = 0;
    int width = kColumnWidth;
    int valueHeight = 0;
  };
  std::vector<TFit> fitted_;
  int valueRowNeed_ = 0;
};
