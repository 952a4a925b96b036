/*
 * Shows one instrument record in a tab control: a four-row grid with one column per measurement
 * (index, time, drawn value, editable description), a Notes page, and one chart page per
 * measurement name. The constructor walks the record through visitRecord. Its parse events open a
 * TTavoDataset at each time record and attach readings to it, and at the next time record or at
 * the end flushDataset matches a GPS fix, evaluates the dataset and adds its curves. TGridModel,
 * TGridDelegate and TGridHeader pass data, painting and edits back to the view through cellText,
 * GridDrawCell and GridGetEditText/GridSetEditText. Column widths and the Value row's height are
 * measured off screen and cached in fitted_ by dataset and item count. addData merges another
 * record and puts record and view back if that fails.
 */
#include "wqVerdanixForm16.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <cmath>

#include "frGraf.h"
#include "items/kwPData.h"
#include "records/kwRecords.h"
#include "items/kwTavoItems.h"
#include "exports/kwJsonExport.h"
#include "exports/kwTextExport.h"
#include "core/kwUtils.h"
#include "items/kwZoliData.h"
#include "vxQtCanvas.h"
#include "vxFaults.h"
#include "vxUi.h"
#include "wqData.h"
#include "vxFit.h"
#include "wqExport16.h"

using namespace verdanix;

namespace {

// Row titles, indexed by grid row: row 2 is the Value row that each dataset draws itself, and row
// 3 is the only row the model lets the user edit.
const char* const kHeaderTexts[4] = {"Index", "Time", "Value", "Description"};
// Lower bound for the row-header width; the constructor widens it to the widest title plus 8
// pixels.
constexpr int kHeaderWidth = 64;

// Turns Qt's origin-plus-size rectangle into left, top, right, bottom edges, e.g. QRect(10, 20,
// 30, 5) becomes {10, 20, 40, 25}.
kw::TRect toTRect(const QRect& r) { return kw::TRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }

// Text at font size 8, centred in the cell and clipped to it.
void centredText(kw::TCanvas& canvas, const kw::TRect& cell, const std::string& text) {
  canvas.setFontSize(8);
  kw::TSize size = canvas.textExtent(text);
  kw::TPoint at = kw::centerPoint(cell, size.cx, size.cy);
  canvas.textRect(cell, at.X, at.Y, text);
}

// Notes are kept with the line ends they came with; the editor works with line feeds.
std::string withLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Each CR or CRLF becomes a single LF and a lone LF passes through, e.g. "a\r\nb\rc" becomes
  // "a\nb\nc".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CRLF pair so the pair yields one line feed, not an empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// CRLF endings come back only when the stored notes held at least one CRLF; then every LF becomes
// CRLF, e.g. "a\nb" becomes "a\r\nb". Otherwise the edited text keeps plain LFs, even where the
// stored text used lone CRs.
std::string withLineEndsOf(const std::string& edited, const std::string& stored) {
  if (stored.find("\r\n") == std::string::npos) return edited;
  std::string out;
  out.reserve(edited.size() + 16);
  for (char c : edited) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- grid model

TGridModel::TGridModel(TVerdanixForm16* view) : QAbstractTableModel(view), view_(view) {}

// Always four rows for the root and none under a valid parent, as a flat table needs.
int TGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

// columns_ is the dataset count as of the last reload, so new measurements appear only after
// reload.
int TGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

void TGridModel::reload() {
  // The reset makes the view drop its section sizes, which is why fillGrid calls fitGrid right
  // after.
  beginResetModel();
  columns_ = static_cast<int>(view_->datasets().size());
  endResetModel();
}

QVariant TGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  // Model columns are zero-based while the view counts the row-header column as 0, hence the +1
  // here and in every call into the view.
  if (role == Qt::DisplayRole) return vx::toQ(view_->cellText(index.column() + 1, index.row()));
  if (role == Qt::EditRole && index.row() == 3)
    return vx::toQ(view_->GridGetEditText(index.column() + 1, index.row()));
  return {};
}

bool TGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // Refuses every edit outside the description row, matching flags, so no other role or row
  // reaches the dataset.
  if (!index.isValid() || role != Qt::EditRole || index.row() != 3) return false;
  view_->GridSetEditText(index.column() + 1, index.row(), vx::fromQ(value.toString()));
  // A longer description widens its column.
  vx::MeasureCanvas canvas(view_->Grid->viewport()->font(), view_->Grid->viewport());
  // Refits the column at once because the new description may be wider than the column's cached
  // fit.
  view_->fitColumn(static_cast<size_t>(index.column()), canvas);
  emit dataChanged(index, index);
  return true;
}

QVariant TGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only the vertical header has text; the horizontal one is hidden by the view.
  if (orientation == Qt::Vertical && role == Qt::DisplayRole && section >= 0 && section < 4)
    return QString(kHeaderTexts[section]);
  return {};
}

Qt::ItemFlags TGridModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.isValid() && index.row() == 3) f |= Qt::ItemIsEditable;  // only descriptions edit
  return f;
}

// ---------------------------------------------------------------- delegate and header

TGridDelegate::TGridDelegate(TVerdanixForm16* view) : QStyledItemDelegate(view), view_(view) {}

void TGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
  // The delegate draws nothing itself; the view draws the cell, with the column shifted by one and
  // the focus flag deciding the focus rectangle.
  view_->GridDrawCell(painter, index.column() + 1, index.row(), option.rect,
                      option.state.testFlag(QStyle::State_HasFocus));
}

QWidget* TGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
  QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
  // The description is stored as it is typed, so the legend follows at once.
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    // createEditor is const, but emitting commitData needs the delegate as a non-const object.
    auto* self = const_cast<TGridDelegate*>(this);
    // commitData makes the view call setData with the editor's text, so each keystroke updates the
    // dataset and its legend before editing ends.
    connect(line, &QLineEdit::textEdited, self, [self, line] { emit self->commitData(line); });
  }
  return editor;
}

// The text stored while typing comes back as the cell's new data; an editor that already
// shows it is left alone, so the cursor stays where the user types.
void TGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    const QString text = index.data(Qt::EditRole).toString();
    if (line->text() != text) line->setText(text);
    return;
  }
  // Editors other than line edits get the default handling.
  QStyledItemDelegate::setEditorData(editor, index);
}

TGridHeader::TGridHeader(TVerdanixForm16* view) : QHeaderView(Qt::Vertical, view), view_(view) {}

void TGridHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  // Row titles are drawn as column 0 by the same cell code, never with focus.
  view_->GridDrawCell(painter, 0, logicalIndex, rect, false);
}

// ---------------------------------------------------------------- the view

TVerdanixForm16::TVerdanixForm16(QWidget* owner, TVerdanixRecord16* record) : TDataForm(owner) {
  setObjectName("VerdanixForm16");
  record_ = record;

  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  // Tabs sit below the pages: Data is page 0, Notes page 1, and addGraph appends chart pages after
  // them.
  PageControl1->setTabPosition(QTabWidget::South);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(PageControl1);

  TabSheet1 = new QWidget();
  TabSheet1->setObjectName("TabSheet1");
  PageControl1->addTab(TabSheet1, "Data");
  Grid = new QTableView(TabSheet1);
  Grid->setObjectName("Grid");
  auto* gridLayout = new QVBoxLayout(TabSheet1);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->addWidget(Grid);
  model_ = new TGridModel(this);
  // The custom header draws the row titles with the same cell code as column 0, so both look
  // alike.
  Grid->setVerticalHeader(new TGridHeader(this));
  Grid->setModel(model_);
  Grid->setItemDelegate(new TGridDelegate(this));
  Grid->horizontalHeader()->hide();
  Grid->horizontalHeader()->setMinimumSectionSize(1);
  Grid->horizontalHeader()->setDefaultSectionSize(kColumnWidth);
  // Fixed sections leave sizing only to fitColumn, fitGrid and TabSheet1Resize; the user cannot
  // drag them.
  Grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  Grid->verticalHeader()->setMinimumSectionSize(1);
  Grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
  Grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  {
    // As wide as the header texts need at their font size, at least the usual column width.
    QFont small = Grid->font();
    // The same size that centredText draws with, so the measured width is the drawn width; e.g. a
    // 70-pixel "Description" gives 78, more than 64.
    small.setPointSize(8);
    const QFontMetrics metrics(small);
    int width = kHeaderWidth;
    for (const char* text : kHeaderTexts) width = std::max(width, metrics.horizontalAdvance(text) + 8);
    Grid->verticalHeader()->setFixedWidth(width);
  }
  Grid->setSelectionMode(QAbstractItemView::SingleSelection);
  Grid->setSelectionBehavior(QAbstractItemView::SelectItems);
  // An edit starts on a click into the selected cell, on the edit key or on any typed key; flags
  // keep it to the description row.
  Grid->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed |
                        QAbstractItemView::AnyKeyPressed);
  // Pixel scrolling, since the Value row can be far taller than the viewport.
  Grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  Grid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  Grid->setShowGrid(true);
  Grid->setWordWrap(false);
  Grid->viewport()->setCursor(Qt::PointingHandCursor);
  // The viewport filter feeds drag scrolling, double-clicks, resizes and the fitting done just
  // before a paint; TabSheet1's filter catches its own resizes.
  Grid->viewport()->installEventFilter(this);
  TabSheet1->installEventFilter(this);

  TabSheet2 = new QWidget();
  TabSheet2->setObjectName("TabSheet2");
  PageControl1->addTab(TabSheet2, "Notes");
  Notes = new QPlainTextEdit(TabSheet2);
  Notes->setObjectName("Notes");
  NotesNotice = new QLabel(TabSheet2);
  NotesNotice->setObjectName("NotesNotice");
  NotesNotice->setWordWrap(true);
  NotesNotice->setContentsMargins(4, 2, 4, 2);
  NotesNotice->hide();
  auto* notesLayout = new QVBoxLayout(TabSheet2);
  notesLayout->setContentsMargins(0, 0, 0, 0);
  notesLayout->addWidget(Notes);
  notesLayout->addWidget(NotesNotice);
  // Every change is stored as it happens; showingNotes_ and fixingNotes_ keep the view's own
  // changes from counting as edits.
  connect(Notes, &QPlainTextEdit::textChanged, this, &TVerdanixForm16::NotesExit);
  Notes->installEventFilter(this);

  // The destructor does not run for a constructor that throws, so a failed walk is undone here
  // before the exception goes on.
  try {
    visitRecord(record_);
  } catch (...) {
    disconnect(Notes, nullptr, this, nullptr);
    Grid->viewport()->removeEventFilter(this);
    TabSheet1->removeEventFilter(this);
    Notes->removeEventFilter(this);
    legends_.clear();
    graphs_.clear();
    delete PageControl1;  // its curves read the measurements' arrays
    PageControl1 = nullptr;
    // Datasets are freed only after the pages whose curves use them are gone.
    for (TTavoDataset* d : datasets_) deleteDataset(d);
    datasets_.clear();
    throw;
  }
  // The reference is taken only once the walk has succeeded, so a failed construction holds none;
  // the destructor releases it.
  record_->addRef();
  PageControl1->setCurrentIndex(0);
  fillGrid();
  showNotes();
}

TVerdanixForm16::~TVerdanixForm16() {
  // Disconnected first, so no textChanged from Notes being torn down reaches NotesExit on a
  // half-destroyed view.
  disconnect(Notes, nullptr, this, nullptr);
  // The pages go first: nothing paints or edits a measurement once they are gone.
  Grid->viewport()->removeEventFilter(this);
  TabSheet1->removeEventFilter(this);
  Notes->removeEventFilter(this);
  legends_.clear();
  graphs_.clear();
  // Both point into pages that are deleted next.
  currentFrame_ = nullptr;
  currentSheet_ = nullptr;
  delete PageControl1;
  PageControl1 = nullptr;
  for (TTavoDataset* d : datasets_) deleteDataset(d);
  datasets_.clear();
  if (record_) record_->release();
}

void TVerdanixForm16::deleteDataset(TTavoDataset* dataset) {
  // Each item is released and the list emptied before the dataset itself is released; used for
  // flushed datasets and for one still being built when a walk fails.
  for (TTavoItem* item : dataset->items) item->release();
  dataset->items.clear();
  dataset->release();
}

bool TVerdanixForm16::isModified() { return record_->modified; }

void TVerdanixForm16::save(const std::string& path) {
  // modified is cleared only when saveTo returns; if it throws, the record stays modified.
  record_->saveTo(path);
  record_->modified = false;
}

TVxData* TVerdanixForm16::data() { return record_; }

void TVerdanixForm16::addItem(TTavoItem* item) {
  // building_ is null until the first time record opens a measurement.
  if (!building_) {
    // A reading before the first time record belongs to no measurement.
    kw::logPrint("TVerdanixForm16 -> %s before the first time record skipped\n",
                 item->className().c_str());
    // Released here because no dataset takes ownership of it.
    item->release();
    return;
  }
  building_->add(item);
}

void TVerdanixForm16::visitRecord(TVxData* record) {
  // A reading whose reference cannot be found (a measurement time that is no date) is shown
  // without its ratio instead of failing the whole record.
  auto reference = [this](auto lookup) -> float {
    try {
      return lookup();
    } catch (const std::exception& e) {
      kw::logPrint("TVerdanixForm16 -> measurement %d: no reference: %s\n",
                   static_cast<int>(datasets_.size()), e.what());
      return std::numeric_limits<float>::quiet_NaN();
    }
  };
  // A big record shows its progress while it is walked.
  TWorkProgress progress;
  TVxDataEvent event;
  event.onProgress = [&progress](int position, int length) { progress.step(position, length); };
  // Starts every walk with no open measurement and no protocol reading to receive data.
  event.onBegin = [this] {
    building_ = nullptr;
    currentPData_ = nullptr;
  };
  event.onTime = [this](const TVerdanixTime* time) {
    // A new time record first closes the open measurement; building_ is cleared before the flush
    // so the walk's failure handler never frees a dataset that datasets_ already holds.
    if (TTavoDataset* done = building_) {
      building_ = nullptr;
      flushDataset(done);
    }
    // n is the zero-based index the new measurement will get in datasets_.
    const int n = static_cast<int>(datasets_.size());
    kw::logPrint("Index: %d\n", n);
    auto* description = new TDescription(record_, n);
    building_ = new TTavoDataset(time, description);
  };
  event.onFo = [this](int a, int b) { addItem(new TFoData(a, b)); };
  event.onFt = [this](int a, int b) { addItem(new TFtData(a, b)); };
  event.onQY = [this](int a, int b, int c, int d) { addItem(new TQyData(a, b, c, d)); };
  event.onMeasure = [this](TProtocol* protocol) {
    auto* p = new TPData(protocol);
    // Remembered only when a measurement is open; otherwise addItem releases the reading and later
    // data blocks must not reach it.
    currentPData_ = building_ ? p : nullptr;
    addItem(p);
  };
  event.onData = [this](int id, const unsigned char* bytes, int count) {
    // Data blocks go to the last protocol reading; without one they are dropped.
    if (currentPData_) currentPData_->addData(id, bytes, count);
  };
  event.onPRI = [this](int a, int b) { addItem(new TPRIData(a, b)); };
  event.onNDVI = [this](int a, int b) { addItem(new TNDVIData(a, b)); };
  event.on4LED = [this](int a, int b, int c, int d) { addItem(new T4LedData(a, b, c, d)); };
  event.onOD = [this](int id, int a, int b, int c) { addItem(new TODData(id, a, b, c)); };
  event.onN = [this](int key, float ndgi) { addItem(new TNData(key, ndgi, record_->nTable())); };
  event.onFloat = [this](int id, float value) { addItem(new TFloatData(id, value)); };
  event.onPAR = [this, reference](int id, int b1, int b2, int value) {
    // Id 64 is a plain PAR reading, 65 one with a reference looked up by the measurement's time,
    // 66 the same kind without a reference; any other id throws and fails the walk.
    switch (id) {
      case 64: addItem(new TPARData(b1, b2, value)); break;
      case 65:
        // The lookup needs the open measurement's time, so with none the reading is dropped
        // without the log line addItem writes.
        if (building_)
          addItem(new TPAR2Data(b1, b2, value, reference([&] {
            return record_->references().parReference(building_->time);
          })));
        break;
      case 66: addItem(new TPAR2Data(b1, b2, value)); break;
      default: kw::throwError("Unknown type for PAR");
    }
  };
  event.onZOLI = [this, reference](int id, int b1, int b2, int angle, int value) {
    switch (id) {
      // Id 21 carries a reference looked up by time and angle, 22 none; any other id throws.
      case 21:
        if (building_)
          addItem(new TZOLIData(b1, b2, angle, value, reference([&] {
            return record_->references().zoliReference(building_->time, angle);
          })));
        break;
      case 22: addItem(new TZOLIData(b1, b2, angle, value)); break;
      default: kw::throwError("Unknown type for ZOLI");
    }
  };
  event.onRZI = [this](int r, int a, int b, int c) { addItem(new TRZIData(r, a, b, c)); };
  event.onGPS = [this](const TGPSCoordinate* lon, const TGPSCoordinate* lat) {
    addItem(new TGPSdata(lon, lat));
  };
  event.onLight = [this](unsigned char kind, unsigned short wave, unsigned char pct, float f) {
    addItem(new TLightData(kind, wave, pct, f));
  };
  event.onEnd = [this] {
    // The last measurement has no following time record, so it is closed here, then grid and notes
    // refresh.
    if (TTavoDataset* done = building_) {
      building_ = nullptr;
      flushDataset(done);
    }
    fillGrid();
    showNotes();
  };
  try {
    record->parseData(event);
  } catch (...) {
    // Only the unfinished dataset is freed; those already flushed stay in datasets_ for the caller
    // to undo.
    if (building_) deleteDataset(building_);
    building_ = nullptr;
    currentPData_ = nullptr;
    throw;
  }
}

// A measurement that fails (a GPS time that is no date, an item's value that cannot be
// computed) is logged and shown with what it has; it never keeps the others from the view.
void TVerdanixForm16::flushDataset(TTavoDataset* dataset) {
  // The index the dataset will have, used only in log lines.
  const int index = static_cast<int>(datasets_.size());
  try {
    // Matched before evaluation so a found fix is among the items evaluated.
    matchGPS(dataset);
  } catch (const std::exception& e) {
    kw::logPrint("TVerdanixForm16 -> measurement %d: no GPS fix: %s\n", index, e.what());
  }
  // Added before evaluation so a measurement whose evaluation throws is still shown.
  datasets_.push_back(dataset);
  TEvaluateEvent sink(dataset);
  // Every curve the evaluation reports becomes a chart series through addGraph.
  sink.onCurve = [this](TTavoDataset* d, std::vector<int>* times, std::vector<int>* values) {
    addGraph(d, times, values);
  };
  try {
    dataset->evaluate(&sink);
  } catch (const std::exception& e) {
    kw::logPrint("TVerdanixForm16 -> measurement %d: %s\n", index, e.what());
  }
}

void TVerdanixForm16::matchGPS(TTavoDataset* dataset) {
  TGPSData* track = record_->gpsData();
  // No track, an empty track or a dataset that already has a GPS item leaves it unchanged, so
  // repeated calls never add a second fix.
  if (!track || track->isEmpty() || dataset->findItem<TGPSdata>()) return;
  // Only a fix within kNearSeconds of the measurement's time is taken.
  const TGPSData::DATA* fix = track->findNear(dataset->time, TGPSData::kNearSeconds);
  if (!fix) return;
  dataset->add(new TGPSdata(fix->longitude, fix->latitude));
}

void TVerdanixForm16::fillGrid() {
  // Order matters: reload resets widths, fitGrid reapplies them and sets valueRowNeed_, and
  // TabSheet1Resize sizes the Value row from it.
  model_->reload();
  fitGrid();
  TabSheet1Resize();
}

void TVerdanixForm16::fitGrid() {
  // A column keeps its fit while its measurement keeps its items; the model's reset gave every
  // column the default width again. The first columns are fitted now, the others when they
  // are first shown (measuring every cell of a large record would hold up its opening).
  fitted_.resize(datasets_.size());
  valueRowNeed_ = 0;
  vx::MeasureCanvas canvas(Grid->viewport()->font(), Grid->viewport());
  for (size_t i = 0; i < datasets_.size(); ++i) {
    const TFit& f = fitted_[i];
    // A fit holds only for the same dataset with the same item count; e.g. a GPS item added later
    // makes it stale.
    if (f.dataset == datasets_[i] && f.items == datasets_[i]->items.size()) {
      // The reset already gave the default width, so only other widths need applying.
      if (f.width != kColumnWidth) Grid->horizontalHeader()->resizeSection(static_cast<int>(i), f.width);
      valueRowNeed_ = std::max(valueRowNeed_, f.valueHeight);
    } else if (i < kFittedAhead) {
      fitColumn(i, canvas);
    }
  }
}

namespace {

// The room still missing for the texts drawn, in widths of the cell: each text's overhang
// past its clip, divided by its clip's share of the cell's width (a row's value column grows
// by its share of every pixel the cell grows).
int missingWidth(const std::vector<vx::MeasureCanvas::Text>& texts, int width) {
  int missing = 0;
  for (const vx::MeasureCanvas::Text& t : texts) {
    // Pixels the text sticks out on both sides, e.g. clip 10 to 50 with a 60-wide text at x = 5: 5
    // on the left plus 15 on the right gives 20.
    const int over = std::max(0, t.clip.Left - t.x) + std::max(0, t.x + t.size.cx - t.clip.Right);
    if (over == 0) continue;
    // The clip's part of the cell width, kept between 0.05 and 1; e.g. a 40-pixel clip in an
    // 80-pixel cell gives 0.5, so an overhang of 20 asks for 40 more pixels.
    const double share = std::clamp(double(t.clip.Right - t.clip.Left) / std::max(1, width), 0.05, 1.0);
    // The largest need, not the sum, since one widening serves every text.
    missing = std::max(missing, static_cast<int>(std::ceil(over / share)));
  }
  return missing;
}

bool cutShort(const std::vector<vx::MeasureCanvas::Text>& texts) {
  for (const vx::MeasureCanvas::Text& t : texts)
    if (t.text == TTavoItem::kMoreText) return true;
  return false;
}

}  // namespace

void TVerdanixForm16::fitColumn(size_t index, vx::MeasureCanvas& canvas) {
  // Ignores indices past the datasets, e.g. from a model whose column count is stale.
  if (index >= datasets_.size()) return;
  TTavoDataset* dataset = datasets_[index];
  const int column = static_cast<int>(index) + 1;
  // The plain cells: their text centred with a few pixels to spare.
  int width = kColumnWidth;
  canvas.setFontSize(8);
  // Rows 0 and 1: the index and the time.
  for (int row : {0, 1})
    width = std::max(width, canvas.textExtent(cellText(column, row)).cx + 8);
  width = std::max(width, canvas.textExtent(dataset->getDescription()).cx + 8);
  // The Value cell: drawn with room below, widened until every text lies in its clip; then
  // lowered to the height where nothing is cut short. The shared scroll offset would hide the
  // first lines of a protocol, so it is left out while measuring.
  const int scrolled = TPData::scrollOffset;
  TPData::scrollOffset = 0;
  // So tall that the height never cuts any text during the width passes.
  constexpr int kTall = 1 << 20;
  int bottom = 0;
  try {
    // At most 8 widening passes; a width that never settles stops there.
    for (int pass = 0; pass < 8; ++pass) {
      canvas.clear();
      dataset->draw(&canvas, kw::TRect{0, 0, width, kTall});
      const int missing = missingWidth(canvas.texts, width);
      if (missing == 0) break;
      width += missing;
    }
    // The lowest clip bottom is where the drawn content ends.
    for (const auto& t : canvas.texts) bottom = std::max(bottom, t.clip.Bottom);
    int height = bottom + 1;
    // Only a protocol measurement draws from the cell's bottom up (its colour band, and its
    // rows stop short of it); the others end where their last text ends.
    for (int pass = 0; pass < 12 && dataset->findPData(); ++pass) {
      canvas.clear();
      dataset->draw(&canvas, kw::TRect{0, 0, width, height});
      if (!cutShort(canvas.texts)) break;
      height += pass == 0 ? 50 : kRowHeight;
    }
    // For other measurements this is the content height plus one.
    bottom = height;
  } catch (const std::exception& e) {
    kw::logPrint("TVerdanixForm16 -> measurement %d not measured: %s\n", column - 1, e.what());
  }
  // Restored whether or not measuring failed, so the user's scroll position survives.
  TPData::scrollOffset = scrolled;
  canvas.clear();
  // setData can call this before fitGrid has sized fitted_.
  if (fitted_.size() < datasets_.size()) fitted_.resize(datasets_.size());
  fitted_[index] = TFit{dataset, dataset->items.size(), width, bottom};
  // Only raised here; fitGrid starts it again from zero.
  valueRowNeed_ = std::max(valueRowNeed_, bottom);
  if (Grid->horizontalHeader()->sectionSize(static_cast<int>(index)) != width)
    Grid->horizontalHeader()->resizeSection(static_cast<int>(index), width);
}

void TVerdanixForm16::fitShownColumns() {
  // Columns without a fitted_ entry yet are left for the next fitGrid.
  const int count = static_cast<int>(std::min(datasets_.size(), fitted_.size()));
  if (count == 0) return;
  const int need = valueRowNeed_;
  std::unique_ptr<vx::MeasureCanvas> canvas;
  // columnAt gives -1 when no column is at the left edge, so start at the first.
  int first = std::max(0, Grid->columnAt(0));
  for (int i = first; i < count; ++i) {
    // Past the viewport's right edge (with the widths fitted so far) nothing is shown.
    if (Grid->columnViewportPosition(i) >= Grid->viewport()->width()) break;
    const TFit& f = fitted_[static_cast<size_t>(i)];
    if (f.dataset == datasets_[static_cast<size_t>(i)] && f.items == f.dataset->items.size()) continue;
    // The measuring canvas is made lazily, only when some shown column needs a fit.
    if (!canvas) canvas = std::make_unique<vx::MeasureCanvas>(Grid->viewport()->font(), Grid->viewport());
    fitColumn(static_cast<size_t>(i), *canvas);
  }
  // The Value row is resized only when a new fit raised the height it needs.
  if (valueRowNeed_ != need) TabSheet1Resize();
}

void TVerdanixForm16::showNotes() {
  // Keeps NotesExit from treating the loaded text as an edit that marks the record modified.
  showingNotes_ = true;
  Notes->setPlainText(vx::toQ(withLineFeeds(record_->notes)));
  showingNotes_ = false;
}

std::string TVerdanixForm16::cellText(int column, int row) const {
  // Row 0 gives the one-based index (column 3 gives "3"), row 1 the device time, column 0 the row
  // title; rows 2 and 3 are drawn or edited elsewhere, so they give empty text.
  if (row < 0 || row > 3) return {};
  if (column == 0) return kHeaderTexts[row];
  if (column < 1 || column > static_cast<int>(datasets_.size())) return {};
  if (row == 0) return std::to_string(column);
  if (row == 1) return formatDeviceTime(datasets_[static_cast<size_t>(column - 1)]->time);
  return {};
}

int TVerdanixForm16::currentColumn() const {
  QModelIndex current = Grid->currentIndex();
  // -1 when no cell is current, otherwise the view's column numbering.
  return current.isValid() ? current.column() + 1 : -1;
}

void TVerdanixForm16::setCurrentColumn(int column) {
  // Keeps the current row, or row 0 when there is none.
  const int row = Grid->currentIndex().isValid() ? Grid->currentIndex().row() : 0;
  Grid->setCurrentIndex(model_->index(row, column - 1));
}

void TVerdanixForm16::GridDrawCell(QPainter* painter, int column, int row, const QRect& rect,
                                   bool focused) {
  vx::QtCanvas canvas(painter, &palette());
  const kw::TRect cell = toTRect(rect);
  painter->save();
  // Clipped so a dataset's drawing cannot spill into neighbouring cells.
  painter->setClipRect(rect);
  if (column == 0) {
    // Row titles: a window-coloured frame with a button-face inside.
    canvas.setBrushColor(kw::clWindow);
    canvas.fillRect(cell);
    kw::TRect inner = cell;
    kw::shrinkRect(inner);
    canvas.setBrushColor(kw::clBtnFace);
    canvas.fillRect(inner);
    centredText(canvas, cell, cellText(column, row));
    painter->restore();
    return;
  }
  canvas.setBrushColor(kw::clWindow);
  canvas.fillRect(cell);
  // Columns past the datasets are left blank.
  if (column < 1 || column > static_cast<int>(datasets_.size())) {
    painter->restore();
    return;
  }
  TTavoDataset* dataset = datasets_[static_cast<size_t>(column - 1)];
  switch (row) {
    case 0:
    case 1: centredText(canvas, cell, cellText(column, row)); break;
    case 2:
      try {
        dataset->draw(&canvas, cell);
      } catch (const std::exception& e) {
        // The items drawn before the failing one stay; the log tells why the rest is missing.
        kw::logPrint("TVerdanixForm16 -> measurement %d not drawn: %s\n", column - 1, e.what());
      }
      canvas.setBrushColor(kw::clWindow);
      // The Value cell is outlined across the whole current column, so the current measurement
      // shows even while another row is current.
      if (focused || column == currentColumn()) canvas.drawFocusRect(cell);
      break;
    case 3:
      centredText(canvas, cell, dataset->getDescription());
      if (focused) canvas.drawFocusRect(cell);
      break;
    default: break;
  }
  painter->restore();
}

void TVerdanixForm16::TabSheet1Resize() {
  // The Value row takes what the other rows leave, but never less than its measurements need
  // (nor than a row): on a short window the grid scrolls.
  const int client = Grid->viewport()->height();
  // The 20 pixels leave a margin below the other three rows; e.g. with a 500-pixel viewport and
  // 20-pixel rows the Value row gets 420 unless a measurement needs more.
  const int height = std::max({kMinValueRowHeight, valueRowNeed_, client - 3 * kRowHeight - 20});
  Grid->verticalHeader()->resizeSection(2, height);
  Grid->viewport()->update();
}

std::string TVerdanixForm16::GridGetEditText(int column, int row) {
  // Only descriptions of existing measurements are editable; anything else gives empty text.
  if (row != 3 || column < 1 || column > static_cast<int>(datasets_.size())) return {};
  return datasets_[static_cast<size_t>(column - 1)]->getDescription();
}

void TVerdanixForm16::GridSetEditText(int column, int row, const std::string& text) {
  if (row != 3 || column < 1 || column > static_cast<int>(datasets_.size())) return;
  TTavoDataset* dataset = datasets_[static_cast<size_t>(column - 1)];
  dataset->setDescription(text);
  // A measurement with a curve gets its legend renamed too; an empty description falls back to the
  // time, as in addGraph.
  auto it = legends_.find(dataset);
  if (it != legends_.end())
    it->second.frame->setLegendText(it->second.series,
                                    vx::toQ(text.empty() ? formatDeviceTime(dataset->time) : text));
}

void TVerdanixForm16::GridMouseDown(Qt::MouseButton button, int x, int y) {
  if (button == Qt::LeftButton) {
    // Remembers where the drag starts and the offset it starts from; any button repaints.
    dragX_ = x;
    dragY_ = y;
    dragOffset_ = TPData::scrollOffset;
    dragging_ = true;
  }
  Grid->viewport()->update();
}

void TVerdanixForm16::GridMouseMove(int x, int y) {
  (void)x;
  if (!dragging_) return;
  // Dragging up scrolls down, e.g. from y 300 at offset 10 to y 250 gives 60; never below 0. The
  // offset is shared, so every protocol cell scrolls together.
  TPData::scrollOffset = std::max(0, dragOffset_ + dragY_ - y);
  Grid->viewport()->update();
}

void TVerdanixForm16::GridMouseUp(int x, int y) {
  (void)x;
  if (!dragging_) return;
  // The last move is applied at release before the drag ends.
  TPData::scrollOffset = std::max(0, dragOffset_ + dragY_ - y);
  dragging_ = false;
  Grid->viewport()->update();
}

void TVerdanixForm16::GridDblClick(bool fromChart) {
  // A double-click on a chart returns to the data page.
  if (fromChart) {
    PageControl1->setCurrentIndex(0);
    return;
  }
  // On the grid it opens the chart page of the current measurement, if it has a curve.
  const int column = currentColumn();
  if (column < 1 || column > static_cast<int>(datasets_.size())) return;
  auto it = legends_.find(datasets_[static_cast<size_t>(column - 1)]);
  if (it != legends_.end()) PageControl1->setCurrentWidget(it->second.sheet);
}

QString TVerdanixForm16::keepStorableNotes() {
  const QString text = Notes->toPlainText();  // one unit per unit of the document
  QString first;
  QTextCursor cursor(Notes->document());
  bool editing = false;
  fixingNotes_ = true;
  // From the end, so that the places still to look at stay where they are.
  for (qsizetype end = text.size(); end > 0;) {
    qsizetype start = end - 1;
    // A surrogate pair is taken whole, so a character outside the basic plane is replaced by a
    // single "?".
    if (start > 0 && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate()) --start;
    const QString character = text.mid(start, end - start);
    const qsizetype at = start;
    end = start;
    // ASCII is always storable.
    if (character.size() == 1 && character[0].unicode() < 0x80) continue;
    // A character the conversion turns into "?" cannot be stored and is replaced; "?" itself is
    // ASCII and was skipped above.
    if (vx::fromQ(character) != "?") continue;
    if (!editing) {
      // One step with the typing or pasting that brought it, for Undo.
      cursor.joinPreviousEditBlock();
      editing = true;
    }
    // Selects the character and types "?" over it, so the editor shows what will be stored.
    cursor.setPosition(int(at));
    cursor.setPosition(int(at + character.size()), QTextCursor::KeepAnchor);
    cursor.insertText(QStringLiteral("?"));
    // Walking backwards leaves the earliest replaced character here.
    first = character;
  }
  if (editing) cursor.endEditBlock();
  fixingNotes_ = false;
  return first;
}

// Changed notes are stored and mark the record modified, so closing asks before they go.
void TVerdanixForm16::NotesExit() {
  if (showingNotes_ || fixingNotes_) return;
  const QString replaced = keepStorableNotes();
  // The notice appears once, on the first replacement while it is hidden.
  if (!replaced.isEmpty() && NotesNotice->isHidden()) {
    // Said once, beside the text, and never in a box that would stop the typing.
    NotesNotice->setText(QStringLiteral("\"%1\" is stored as \"?\": the notes keep only the letters of the "
                                        "Windows-1252 character set (Western European).")
                             .arg(replaced));
    NotesNotice->show();
  }
  const std::string edited = vx::fromQ(Notes->toPlainText());
  // Compared in the editor's form, so line ends alone never count as an edit.
  if (edited == withLineFeeds(record_->notes)) return;
  // Stored with the record's own line-end style.
  record_->notes = withLineEndsOf(edited, record_->notes);
  record_->modified = true;
}

bool TVerdanixForm16::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Grid->viewport()) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(event);
        const QPoint p = m->position().toPoint();
        GridMouseDown(m->button(), p.x(), p.y());
        break;
      }
      case QEvent::MouseMove: {
        const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
        GridMouseMove(p.x(), p.y());
        break;
      }
      case QEvent::MouseButtonRelease: {
        const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
        GridMouseUp(p.x(), p.y());
        break;
      }
      case QEvent::MouseButtonDblClick: {
        // The press of a double-click moves the current cell first.
        auto* m = static_cast<QMouseEvent*>(event);
        QModelIndex at = Grid->indexAt(m->position().toPoint());
        if (at.isValid()) Grid->setCurrentIndex(at);
        GridDblClick(false);
        // Consumed, so the view never gets the double-click itself.
        return true;
      }
      // The Value row follows the viewport's height.
      case QEvent::Resize: TabSheet1Resize(); break;
      // Columns coming into view are fitted just before they are painted; the event goes on so
      // painting still happens.
      case QEvent::Paint: fitShownColumns(); break;
      default: break;
    }
  } else if (watched == TabSheet1 && event->type() == QEvent::Resize) {
    TabSheet1Resize();
  } else if (watched == Notes && event->type() == QEvent::FocusOut) {
    NotesExit();
  }
  // Every event but the grid's double-click also reaches the base class.
  return TDataForm::eventFilter(watched, event);
}

// ---------------------------------------------------------------- charts

void TVerdanixForm16::addGraph(TTavoDataset* dataset, std::vector<int>* times,
                               std::vector<int>* values) {
  const std::string timeText = formatDeviceTime(dataset->time);
  const std::string description = dataset->getDescription();
  const std::string legend = description.empty() ? timeText : description;
  const std::string name = dataset->getName();
  // Names containing "OJIP" get a logarithmic axis; names containing "NPQ" or "LC" show seconds,
  // others milliseconds.
  const bool logarithmic = name.find("OJIP") != std::string::npos;
  const bool inSeconds = name.find("NPQ") != std::string::npos || name.find("LC") != std::string::npos;
  const QString unit = inSeconds ? "[s]" : "[ms]";
  const double divisor = inSeconds ? 1000000.0 : 1000.0;

  // One page per measurement name; later measurements with that name add curves to it.
  auto page = graphs_.find(name);
  if (page == graphs_.end()) {
    auto* sheet = new QWidget();
    sheet->setObjectName(QString("GraphSheet%1").arg(graphs_.size()));
    PageControl1->addTab(sheet, vx::toQ("Graph: " + name));
    auto* frame = new TFrameGraf(sheet);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    // A double-click on the chart leads back to the data page.
    connect(frame->Chart1, &TGrafChart::doubleClicked, this, [this] { GridDblClick(true); });
    page = graphs_.emplace(name, TGraphPage{frame, sheet}).first;
  }
  currentFrame_ = page->second.frame;
  currentSheet_ = page->second.sheet;

  // The protocol reading takes its curve's colour, so the grid can show which curve is whose.
  const QColor colour = currentFrame_->NextSeriesColor();
  if (TPData* p = dataset->findPData())
    p->colour = kw::rgbColor(colour.red(), colour.green(), colour.blue());
  // The curve reads the measurement's own arrays: the view keeps its measurements longer
  // than its chart pages.
  static const std::vector<int> none;
  // With either array missing the series is empty but still gets a legend entry.
  TGrafSeries* series = currentFrame_->AddSeries(times && values ? *times : none, times && values ? *values : none,
                                                 divisor, colour, unit, vx::toQ(legend), logarithmic);
  // Maps the dataset to its series and page for description edits, double-clicks and removal.
  legends_[dataset] = TLegendEntry{currentFrame_, series, currentSheet_};
}

// Null when the entry has no frame.
QCheckBox* TVerdanixForm16::TLegendEntry::box() const { return frame ? frame->boxOf(series) : nullptr; }

// ---------------------------------------------------------------- merge, GPS, exports

bool TVerdanixForm16::addData(TVxData* other) {
  // What a failed merge puts back: the record as it was and the view's datasets.
  const size_t firstNew = datasets_.size();
  // Snapshot of everything the append and walk can change, restored if either fails.
  const int oldLength = record_->length;
  const std::vector<std::string> oldDescriptions = record_->descriptions;
  const int oldCounter = record_->counter;
  const std::string oldNotes = record_->notes;
  const TNTable oldTable = record_->table;
  const TGPSData oldTrack = record_->track;
  const bool oldModified = record_->modified;
  bool touched = false;
  try {
    TVxDataEvent check;
    // A first walk with empty handlers checks the other record parses; failing here leaves touched
    // false, so nothing is rolled back.
    other->parseData(check);
    // A record merged into itself is walked as it was before the append.
    kw::TRef<TVxData> copy;
    TVxData* added = other;
    // The append changes this record's image, so merging into itself walks a copy taken
    // beforehand.
    if (other == record_) {
      copy.reset(new TVxData(TVxData::copyImage(other->image, other->length), other->length));
      added = copy.get();
    }
    // From here a failure has to roll back.
    touched = true;
    if (!record_->append(other)) kw::throwError("Can not add data");
    // New measurements are added after the existing ones, which stay.
    visitRecord(added);
    return true;
  } catch (const std::exception& e) {
    kw::logPrint("Error -> TVerdanixForm11::addData parseData\n");
    kw::logPrint("%s\n", e.what());
    if (touched) {
      building_ = nullptr;
      currentPData_ = nullptr;
      // Curves and chart pages of the new measurements go before the datasets they read are freed.
      removeGraphsFrom(firstNew);
      for (size_t i = firstNew; i < datasets_.size(); ++i) deleteDataset(datasets_[i]);
      datasets_.resize(firstNew);
      // The length returns to its old value and never grows.
      record_->length = std::min(record_->length, oldLength);
      record_->descriptions = oldDescriptions;
      record_->counter = oldCounter;
      record_->notes = oldNotes;
      record_->table = oldTable;
      record_->track = oldTrack;
      record_->resetReferences();
      record_->modified = oldModified;
      fillGrid();
      showNotes();
    }
    // The same message follows a failed check and a failed merge.
    vx::ui().messageBox(vx::TMsgKind::Error, "Data from device is wrong", vx::mbOK, this);
    return false;
  }
}

// Takes the curves of the datasets from `firstDataset` on out of their charts again, with
// the chart pages that only they had.
void TVerdanixForm16::removeGraphsFrom(size_t firstDataset) {
  for (size_t i = firstDataset; i < datasets_.size(); ++i) {
    auto it = legends_.find(datasets_[i]);
    if (it == legends_.end()) continue;
    it->second.frame->RemoveSeries(it->second.series);
    legends_.erase(it);
  }
  for (auto it = graphs_.begin(); it != graphs_.end();) {
    // Pages left with no legend are removed and deleted, and the current page pointers cleared if
    // they pointed there.
    if (it->second.frame->legendCount() == 0) {
      if (currentSheet_ == it->second.sheet) {
        currentSheet_ = nullptr;
        currentFrame_ = nullptr;
      }
      PageControl1->removeTab(PageControl1->indexOf(it->second.sheet));
      delete it->second.sheet;
      it = graphs_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TVerdanixForm16::attachGPS(TGPSData* track) {
  TGPSData* own = record_->gpsData();
  // A record without a GPS store cannot take a track.
  if (!own) return false;
  if (track && !track->isEmpty()) {
    own->merge(*track);
    record_->modified = true;  // the points are part of the record now
  }
  // With no points there is nothing to match.
  if (own->isEmpty()) return true;
  for (TTavoDataset* dataset : datasets_) {
    if (dataset->findItem<TGPSdata>()) continue;
    try {
      matchGPS(dataset);
    } catch (const std::exception& e) {
      kw::logPrint("TVerdanixForm16::attachGPS -> %s\n", e.what());
    }
  }
  // A dataset that got a fix has one more item, so its cached fit no longer matches and is
  // remeasured on this repaint.
  Grid->viewport()->update();
  return true;
}

void TVerdanixForm16::exportData() {
  TfmExport16 dialog(this);
  dialog.BuildItemBoxes(datasets_);
  if (QWidget* main = window()) vx::centreOn(&dialog, main->frameGeometry());
  if (vx::ui().showModal(&dialog) != vx::mrOk) return;
  TParameters options;
  options.items = dialog.GetSelectedItems();
  if (options.items.empty()) return;  // the dialog has said that nothing is selected
  options.sourceData = dialog.IsSourceData();
  options.computedValues = dialog.IsComputedValues();
  options.selectedOnly = dialog.IsSelectOnly();
  options.description = dialog.IsDescription();
  // Zero-based, or -2 when no cell is current.
  options.selected = currentColumn() - 1;
  try {
    // Failures are logged and shown with faultText instead of leaving the view.
    exportTextFile(dialog.fileName(), datasets_, caption(), options);
  } catch (const std::exception& e) {
    kw::logPrint("TVerdanixForm16::exportData -> %s\n", e.what());
    vx::ui().messageBox(vx::TMsgKind::Error, faultText(e), vx::mbOK, this);
  }
}

// jsonLeftOut_ is passed by address for the export to fill.
std::string TVerdanixForm16::exportJSON() { return exportJson(datasets_, &jsonLeftOut_); }
