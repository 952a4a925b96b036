/*
 * Checks TVerdanixForm16, the view of one recorded image, built from byte images written with
 * ImageWriter and wrapped in TVerdanixRecord16. The view shows a grid with a header column and one
 * column per measurement, with rows for index, time, value and description. It has a Data tab, a
 * Notes tab and one graph page per protocol name, each with a coloured legend entry per curve. The
 * tests drive editing of descriptions and notes, the drag that sets the scroll offset shared by
 * all TPData, merging another record with full rollback on failure, and attaching GPS fixes. They
 * also drive JSON and text export, saving, and checks that every text fits at the default and at
 * 125% font. The fixture resets the static scroll offset and the graph on/off state, and gives
 * each test its own config folder.
 */
#include <gtest/gtest.h>

#include <QTextCursor>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

#include <QCheckBox>
#include <QLineEdit>
#include <QLineSeries>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CapturedLog.h"
#include "ProtocolMeasurements.h"
#include "TextFit.h"
#include "frGraf.h"
#include "items/kwPData.h"
#include "records/kwRecords.h"
#include "items/kwTavoItems.h"
#include "items/kwZoliData.h"
#include "vxCanvas.h"
#include "vxSamples.h"
#include "vxUi.h"
#include "wqExport16.h"
#include "wqVerdanixForm16.h"

using namespace verdanix;
using vxsamples::ImageWriter;
using vxsamples::When;

namespace {

// Base time of every sample measurement; at() offsets it so measurement times differ by known
// seconds.
const When kT0{2014, 7, 18, 13, 2, 11};

When at(int seconds) { return vxsamples::addSeconds(kT0, seconds); }

// Builds the device's two-word time for a sample time, so expected grid texts go through the same
// formatDeviceTime as the view.
TVerdanixTime deviceTime(const When& w) {
  return TVerdanixTime{vxsamples::timeWord0(w), vxsamples::timeWord1(w)};
}

// Copies the writer's bytes into a new image buffer; the returned TRef holds the first reference,
// so refCount is 1 until a view takes its own.
kw::TRef<TVerdanixRecord16> makeRecord(const ImageWriter& w) {
  const auto& b = w.bytes();
  const int n = static_cast<int>(b.size());
  return kw::TRef<TVerdanixRecord16>(new TVerdanixRecord16(TVxData::copyImage(b.data(), n), n, nullptr));
}

// Whether the log holds the lines in this order (other lines may come between).
bool loggedInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // Each search starts past the previous match, so a line found only before an earlier one fails
  // the order; e.g. {"A","B"} against "B A" returns false.
  size_t at = 0;
  for (const std::string& line : lines) {
    at = log.find(line, at);
    if (at == std::string::npos) return false;
    at += line.size();
  }
  return true;
}

// Replaces a record's image, e.g. by one the parser rejects.
void setImage(TVxData& record, const vxsamples::Bytes& bytes) {
  // Releases the old image before copying the new bytes, and sets length first so the copy and the
  // record agree on its size.
  std::free(record.image);
  record.length = static_cast<int>(bytes.size());
  record.image = TVxData::copyImage(bytes.data(), record.length);
}

// n measurements of one Fo reading each, a minute apart from `first` seconds on.
ImageWriter foMeasurements(int n, int first = 0) {
  ImageWriter w;
  // The Fo values 1000+i tell the columns apart; e.g. foMeasurements(2, 600) writes times at 600 s
  // and 660 s.
  for (int i = 0; i < n; ++i) w.time(at(first + 60 * i)).fo16(1000 + i, 100);
  return w;
}

class RecordView : public testing::Test {
protected:
  // Loads the protocol definitions once for the whole suite from the source tree.
  static void SetUpTestSuite() { vxtest::useDefaultProtocols(VX_SOURCE_DIR); }
  void SetUp() override {
    // scrollOffset is a static shared by every TPData, so a drag in one test would otherwise shift
    // the drawing in the next.
    TPData::scrollOffset = 0;
    TFrameGraf::setOnOffState(false);
    setenv("VERDANIX_CONFIG_HOME", folder.path().c_str(), 1);
  }
  void TearDown() override {
    TPData::scrollOffset = 0;
    unsetenv("VERDANIX_CONFIG_HOME");
  }
  static std::string tabText(TVerdanixForm16& v, int i) { return vx::fromQ(v.PageControl1->tabText(i)); }
  // Renders the Data page at a fixed size; a null grab would mean painting failed.
  static bool paints(TVerdanixForm16& v) {
    v.resize(900, 500);
    v.PageControl1->setCurrentIndex(0);
    return !v.grab().isNull();
  }

  vxtest::CapturedLog log;
  vxtest::TempFolder folder;
};

TEST_F(RecordView, GridHasAHeaderColumnAndOneColumnPerMeasurement) {
  auto record = makeRecord(ImageWriter().time(at(0)).fo16(1500, 100).time(at(60)).pri(10, 20).time(at(120)).ndvi(30, 40));
  record->notes = "first line\r\nsecond line";
  TVerdanixForm16 view(nullptr, record.get());

  // The view took its own reference to the record, on top of the test's.
  EXPECT_EQ(record->refCount(), 2);
  // The model holds only the measurement columns; cellText counts the header column as column 0,
  // so its measurement columns run 1..3.
  EXPECT_EQ(view.Grid->model()->columnCount(), 3);
  EXPECT_EQ(view.Grid->model()->rowCount(), 4);
  const char* header[] = {"Index", "Time", "Value", "Description"};
  for (int r = 0; r < 4; ++r) EXPECT_EQ(view.cellText(0, r), header[r]);
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(view.cellText(c, 0), std::to_string(c));
    EXPECT_EQ(view.cellText(c, 1), formatDeviceTime(deviceTime(at(60 * (c - 1)))));
    EXPECT_EQ(view.cellText(c, 2), "");
    EXPECT_EQ(view.cellText(c, 3), "");
  }
  EXPECT_EQ(view.cellText(1, 1), "13:02:11  18.7.2014");
  // The log counts measurements from 0 while the grid's Index row starts at 1.
  EXPECT_TRUE(loggedInOrder(log.text(), {"Index: 0\n", "Index: 1\n", "Index: 2\n"})) << log.text();
  EXPECT_EQ(view.Grid->horizontalHeader()->sectionSize(0), 120);

  ASSERT_EQ(view.PageControl1->count(), 2);
  EXPECT_EQ(tabText(view, 0), "Data");
  EXPECT_EQ(tabText(view, 1), "Notes");
  EXPECT_EQ(view.PageControl1->currentIndex(), 0);
  EXPECT_EQ(view.PageControl1->tabPosition(), QTabWidget::South);
  for (const char* name : {"PageControl1", "TabSheet1", "Grid", "TabSheet2", "Notes"})
    EXPECT_NE(view.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(view.Notes->toPlainText(), "first line\nsecond line");
  EXPECT_FALSE(view.isModified());
  EXPECT_TRUE(paints(view));
}

// An item that notes the layout it is drawn into; the view deletes it with its measurement.
class LayoutProbe : public TTavoItem {
public:
  explicit LayoutProbe(std::vector<kw::TRect>* seen) : seen_(seen) {}
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override {
    seen_->push_back(layout);
    drawCentered(canvas, layout, 10, "probe");
  }
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON&) override { return {}; }
  void fillValues(TMapValues&) override {}
  std::string getName() override { return "probe"; }

private:
  std::vector<kw::TRect>* seen_;
};

TEST_F(RecordView, ValueCellsAreDrawnByTheirItemsIntoTheCellWhenPainted) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  std::vector<kw::TRect> seen;
  // Dataset 1 is the second measurement, which is model column 1; the probe follows its Fo item,
  // so it is drawn below that item.
  view.datasets()[1]->add(new LayoutProbe(&seen));
  EXPECT_TRUE(seen.empty());  // nothing is drawn ahead of painting
  view.resize(800, 400);
  view.show();
  QCoreApplication::processEvents();
  // Drops whatever the first show painted, so only the rectangles from this grab are checked.
  seen.clear();
  QPixmap shot = view.Grid->viewport()->grab();
  ASSERT_FALSE(seen.empty());
  const QRect cell = view.Grid->visualRect(view.Grid->model()->index(2, 1));
  EXPECT_EQ(seen.back().Left, cell.left());
  EXPECT_EQ(seen.back().Right, cell.left() + cell.width());
  EXPECT_GT(seen.back().Top, cell.top());  // below the Fo item's lines
  EXPECT_EQ(seen.back().Bottom, cell.top() + cell.height());
}

TEST_F(RecordView, ImageWithoutTimeRecordShowsOnlyTheHeaderColumn) {
  auto record = makeRecord(ImageWriter().fo16(1, 2));
  record->notes = "kept";
  TVerdanixForm16 view(nullptr, record.get());
  // Without a time record no measurement starts, so the model has no columns, yet the header texts
  // and the notes still appear.
  EXPECT_EQ(view.Grid->model()->columnCount(), 0);
  EXPECT_EQ(view.cellText(0, 2), "Value");
  EXPECT_EQ(view.Notes->toPlainText(), "kept");
  EXPECT_TRUE(paints(view));
}

TEST_F(RecordView, ParseErrorMakesNoViewAndTakesNoReference) {
  auto record = makeRecord(foMeasurements(1));
  ImageWriter bad = foMeasurements(1);
  // Appends raw bytes that the parser rejects to an otherwise valid image.
  bad.bytesAsIs({0xEE, 0, 0, 0});
  setImage(*record, bad.bytes());
  EXPECT_THROW(TVerdanixForm16(nullptr, record.get()), std::exception);
  // The constructor throws before taking its reference, so only the test's reference is left.
  EXPECT_EQ(record->refCount(), 1);
}

TEST_F(RecordView, OneChartPagePerMeasurementName) {
  ImageWriter w;
  w.time(at(0));
  vxsamples::protocolMeasurement(w, "OJIP", vxsamples::ojipProgram(), 8, 1);
  w.time(at(60));
  vxsamples::protocolMeasurement(w, "OJIP", vxsamples::ojipProgram(), 8, 2);
  w.time(at(120));
  vxsamples::protocolMeasurement(w, "NPQ", vxsamples::npqProgram(), 13, 3);
  w.time(at(180)).fo16(1, 2);
  auto record = makeRecord(w);
  record->setDescription(1, "leaf 2");
  TVerdanixForm16 view(nullptr, record.get());

  // Data, Notes, then one page per protocol name in order of first use; the two OJIP measurements
  // share a page and the trailing Fo adds none.
  ASSERT_EQ(view.PageControl1->count(), 4);
  EXPECT_EQ(tabText(view, 2), "Graph: OJIP");
  EXPECT_EQ(tabText(view, 3), "Graph: NPQ");
  ASSERT_EQ(view.graphPages().size(), 2u);
  EXPECT_EQ(view.legendEntries().size(), 3u);
  // The Fo measurement (dataset 3) has no curve, so it gets no legend entry; the three protocol
  // measurements get one each.
  EXPECT_EQ(view.legendEntries().count(view.datasets()[3]), 0u);

  TFrameGraf* ojip = view.graphPages().at("OJIP").frame;
  EXPECT_TRUE(ojip->isTimeAxisLogarithmic());
  EXPECT_EQ(ojip->timeAxis()->titleText(), "[ms]");
  // Curves on one page are coloured in order, blue first and then green, and the TPData colour is
  // set to match its series.
  const QColor expected[] = {QColor(0, 0, 255), QColor(0, 255, 0)};
  for (int i = 0; i < 2; ++i) {
    TTavoDataset* d = view.datasets()[static_cast<size_t>(i)];
    const auto& entry = view.legendEntries().at(d);
    EXPECT_EQ(entry.sheet, view.graphPages().at("OJIP").sheet);
    EXPECT_EQ(entry.series->color(), expected[i]);
    TPData* p = d->findPData();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->colour, kw::rgbColor(expected[i].red(), expected[i].green(), expected[i].blue()));
    ASSERT_EQ(entry.series->count(), static_cast<int>(p->times.size()));
    ASSERT_GT(p->times.size(), 2u);
    // The series x is p->times divided by 1000 on the [ms] page and by 1000000 on the [s] NPQ page
    // below.
    EXPECT_DOUBLE_EQ(entry.series->at(2).x(), p->times[2] / 1000.0);
    EXPECT_DOUBLE_EQ(entry.series->at(2).y(), p->values[2]);
  }
  // A measurement without a description is labelled with its formatted time; one with a
  // description is labelled with the description.
  EXPECT_EQ(view.legendEntries().at(view.datasets()[0]).box()->text(), "13:02:11  18.7.2014");
  EXPECT_EQ(view.legendEntries().at(view.datasets()[1]).box()->text(), "leaf 2");

  TFrameGraf* npq = view.graphPages().at("NPQ").frame;
  EXPECT_FALSE(npq->isTimeAxisLogarithmic());
  EXPECT_EQ(npq->timeAxis()->titleText(), "[s]");
  const auto& npqEntry = view.legendEntries().at(view.datasets()[2]);
  TPData* p = view.datasets()[2]->findPData();
  ASSERT_GT(p->times.size(), 1u);
  EXPECT_DOUBLE_EQ(npqEntry.series->at(1).x(), p->times[1] / 1000000.0);
  EXPECT_TRUE(paints(view));
}

TEST_F(RecordView, ProtocolWithoutBlocksStillGetsItsPageAndAnEmptyLine) {
  ImageWriter w;
  w.time(at(0)).protocol("OJIP", vxsamples::ojipProgram());
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  ASSERT_EQ(view.legendEntries().size(), 1u);
  // A protocol with no data blocks still gets a legend entry and a page, with a series of zero
  // points.
  EXPECT_EQ(view.legendEntries().begin()->second.series->count(), 0);
  EXPECT_EQ(tabText(view, 2), "Graph: OJIP");
}

TEST_F(RecordView, EditingADescriptionStoresItAndRenamesTheLegendEntry) {
  ImageWriter w;
  w.time(at(0));
  vxsamples::protocolMeasurement(w, "OJIP", vxsamples::ojipProgram());
  w.time(at(60)).fo16(1, 2);
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  QCheckBox* box = view.legendEntries().at(view.datasets()[0]).box();

  // Grid column 1, row 3 is the description of measurement 0, so grid columns are 1-based like
  // cellText.
  view.GridSetEditText(1, 3, "leaf A");
  EXPECT_EQ(record->description(0), "leaf A");
  EXPECT_EQ(view.GridGetEditText(1, 3), "leaf A");
  EXPECT_EQ(view.cellText(1, 3), "");  // drawn, not a cell text
  EXPECT_EQ(box->text(), "leaf A");
  EXPECT_TRUE(view.isModified());
  view.GridSetEditText(1, 3, "");
  // Clearing the description brings the legend label back to the measurement time.
  EXPECT_EQ(box->text(), "13:02:11  18.7.2014");

  // Only the Description row opens an editor; what is typed is stored at once.
  QAbstractItemModel* model = view.Grid->model();
  EXPECT_FALSE(model->flags(model->index(2, 1)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model->flags(model->index(3, 1)) & Qt::ItemIsEditable);
  view.resize(800, 400);
  view.show();
  QModelIndex description = model->index(3, 1);
  view.Grid->setCurrentIndex(description);
  view.Grid->edit(description);
  auto* editor = view.Grid->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, "Ac");
  // Each keystroke is stored in the record at once, without waiting for the editor to commit.
  EXPECT_EQ(record->description(1), "Ac");
  editor->setCursorPosition(1);
  QTest::keyClicks(editor, "b");  // typing in the middle stays in the middle
  EXPECT_EQ(record->description(1), "Abc");
  // The cursor sits after "Ab", so storing the text did not move it to the end.
  EXPECT_EQ(editor->cursorPosition(), 2);
}

TEST_F(RecordView, DoubleClickShowsTheChartOfTheColumnAndTheChartLeadsBack) {
  ImageWriter w;
  w.time(at(0)).fo16(1, 2).time(at(60));
  vxsamples::protocolMeasurement(w, "OJIP", vxsamples::ojipProgram());
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(800, 400);
  view.show();
  QAbstractItemModel* model = view.Grid->model();

  // Model column 0 is the Fo measurement, which has no curve, so the view stays on the Data page.
  QTest::mouseDClick(view.Grid->viewport(), Qt::LeftButton, {},
                     view.Grid->visualRect(model->index(0, 0)).center());
  EXPECT_EQ(view.PageControl1->currentIndex(), 0);  // no curve there
  QTest::mouseDClick(view.Grid->viewport(), Qt::LeftButton, {},
                     view.Grid->visualRect(model->index(0, 1)).center());
  EXPECT_EQ(view.PageControl1->currentWidget(), view.graphPages().at("OJIP").sheet);
  emit view.graphPages().at("OJIP").frame->Chart1->doubleClicked();
  EXPECT_EQ(view.PageControl1->currentIndex(), 0);
}

TEST_F(RecordView, VerticalDragSetsTheSharedScrollOffset) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  struct Case { int start, fromY, toY, offset; };
  // The offset is start + fromY - toY, floored at 0; e.g. 24 + 50 - 60 = 14, while 8 + 10 - 40 =
  // -22 becomes 0.
  for (const Case c : {Case{0, 100, 76, 24}, Case{0, 76, 100, 0}, Case{24, 50, 60, 14}, Case{8, 10, 40, 0}}) {
    TPData::scrollOffset = c.start;
    view.GridMouseDown(Qt::LeftButton, 5, c.fromY);
    view.GridMouseMove(5, c.toY);
    EXPECT_EQ(TPData::scrollOffset, c.offset) << c.start << " " << c.fromY << " " << c.toY;
    view.GridMouseUp(5, c.toY);
    EXPECT_EQ(TPData::scrollOffset, c.offset);
    // After the button is released, moves no longer change the offset.
    view.GridMouseMove(5, c.toY - 200);  // not dragging any more
    EXPECT_EQ(TPData::scrollOffset, c.offset);
  }
  // Only a left-button press starts a drag, so this move leaves the offset at 0.
  view.GridMouseDown(Qt::RightButton, 5, 100);
  view.GridMouseMove(5, 0);
  EXPECT_EQ(TPData::scrollOffset, 0);
}

TEST_F(RecordView, ValueRowTakesTheRestOfTheGridButNeverLessThanItsMeasurementsNeed) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  view.show();
  EXPECT_GT(view.valueRowNeed(), 3 * 24);  // an Fo reading draws its name, value and two rows
  for (QSize size : {QSize(900, 600), QSize(300, 90), QSize(120, 30), QSize(900, 400)}) {
    view.resize(size);
    QCoreApplication::processEvents();
    view.TabSheet1Resize();
    const int client = view.Grid->viewport()->height();
    const int row2 = view.Grid->verticalHeader()->sectionSize(2);
    // The Value row takes what the client height leaves after the three 24-pixel rows and 20 more
    // pixels, but never less than the minimum or what its measurements need.
    EXPECT_EQ(row2, std::max({TVerdanixForm16::kMinValueRowHeight, view.valueRowNeed(), client - 3 * 24 - 20}))
        << size.width() << "x" << size.height();
    EXPECT_GT(row2, 0);
    EXPECT_EQ(view.Grid->verticalHeader()->sectionSize(3), 24);
  }
}

TEST_F(RecordView, ChangedNotesMarkTheRecordModifiedAndKeepItsLineEnds) {
  auto record = makeRecord(foMeasurements(1));
  record->notes = "a\r\nb";
  TVerdanixForm16 view(nullptr, record.get());
  // Leaving the page with the text unchanged keeps the stored CRLF endings and the unmodified
  // flag.
  view.NotesExit();  // leaving the page unchanged changes nothing
  EXPECT_FALSE(view.isModified());
  EXPECT_EQ(record->notes, "a\r\nb");
  view.Notes->setPlainText("a\nb\nc");
  // Newlines typed on the page are stored back as CRLF.
  EXPECT_EQ(record->notes, "a\r\nb\r\nc");
  EXPECT_TRUE(view.isModified());
}

// Types the text into the widget, one key press per character, as a keyboard would.
void typeInto(QWidget* widget, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A surrogate pair goes out as one key event, so a character outside the basic plane arrives
    // whole rather than split.
    const qsizetype n = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
    const QString one = text.mid(i, n);
    i += n - 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, one);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, one);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

// The notes are stored as Windows-1252 text: a letter it lacks shows as the "?" it is stored
// as, the moment it is typed or pasted, and the page says so once, without a box.
TEST_F(RecordView, NotesShowWhatIsStoredAndSaySoOnce) {
  vx::TScriptedUi ui;
  auto record = makeRecord(foMeasurements(1));
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(600, 300);
  view.show();
  view.PageControl1->setCurrentWidget(view.TabSheet2);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_TRUE(view.NotesNotice->isHidden());
  view.Notes->setFocus();
  typeInto(view.Notes, QString::fromUtf8("\u0158epka"));  // "Řepka", typed
  EXPECT_EQ(view.Notes->toPlainText(), "?epka");
  EXPECT_EQ(record->notes, "?epka");
  EXPECT_TRUE(view.isModified());
  ASSERT_FALSE(view.NotesNotice->isHidden());
  const QString notice = view.NotesNotice->text();
  EXPECT_TRUE(notice.startsWith(QString::fromUtf8("\"\u0158\" is stored as \"?\""))) << notice.toStdString();
  // More such letters, typed and pasted: each shown as stored, and nothing said again.
  struct Case {
    const char* input;  // UTF-8
    const char* shown;
  };
  const Case cases[] = {
      {" \u017Elu\u0165ou\u010Dk\u00FD", " \u017Elu?ou?k\u00FD"},  // "žluťoučký": ž and ý are Windows-1252 letters
      {" \xF0\x9F\x8C\xB1", " ?"},                            // a seedling sign: one "?" for it
      {" 5 \u00B0C \u20AC", " 5 \u00B0C \u20AC"},                 // degree sign and euro are kept
  };
  QString shown = "?epka";
  for (const Case& c : cases) {
    // Inserting at the end stands in for a paste, the other way text reaches the notes besides
    // typing.
    view.Notes->moveCursor(QTextCursor::End);
    view.Notes->insertPlainText(QString::fromUtf8(c.input));
    shown += QString::fromUtf8(c.shown);
    EXPECT_EQ(view.Notes->toPlainText(), shown) << c.input;
    EXPECT_EQ(record->notes, vx::fromQ(shown)) << c.input;
  }
  typeInto(view.Notes, "!");  // the caret stays at the end of the text
  EXPECT_TRUE(view.Notes->toPlainText().endsWith("!"));
  // Later replacements leave the notice text as it was, and no message box was raised at any
  // point.
  EXPECT_EQ(view.NotesNotice->text(), notice);
  EXPECT_TRUE(ui.messages.empty());
}

TEST_F(RecordView, MergeAppendsMeasurementsWithContinuingIndexes) {
  auto record = makeRecord(foMeasurements(3));
  TVerdanixForm16 view(nullptr, record.get());
  auto other = makeRecord(foMeasurements(2, 600));
  other->setDescription(0, "new one");
  other->notes = " more";
  log.clear();

  ASSERT_TRUE(view.addData(other.get()));
  EXPECT_EQ(view.Grid->model()->columnCount(), 5);
  // The merged measurements continue the numbering: the first merged one is shown as 4 and stored
  // with description index 3.
  EXPECT_EQ(view.cellText(4, 0), "4");
  EXPECT_EQ(view.cellText(4, 1), formatDeviceTime(deviceTime(at(600))));
  EXPECT_EQ(view.GridGetEditText(4, 3), "new one");
  EXPECT_EQ(view.datasets()[3]->description->index, 3);
  EXPECT_EQ(view.datasets()[4]->description->index, 4);
  EXPECT_TRUE(view.isModified());
  EXPECT_TRUE(loggedInOrder(log.text(), {"Index: 3\n", "Index: 4\n"})) << log.text();
  EXPECT_EQ(view.Notes->toPlainText(), " more");
  // The merge keeps no reference to the merged record.
  EXPECT_EQ(other->refCount(), 1);
}

TEST_F(RecordView, RecordMergedIntoItselfGetsEachMeasurementOnceMore) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  // A record merged with itself gets a copy of each of its measurements, and its reference count
  // stays at the view's one.
  ASSERT_TRUE(view.addData(record.get()));
  EXPECT_EQ(view.datasets().size(), 4u);
  EXPECT_EQ(view.cellText(3, 1), view.cellText(1, 1));
  EXPECT_EQ(record->descriptions.size(), 4u);
  EXPECT_EQ(record->refCount(), 2);
}

// A lists maker that cannot take a ZOLI reference reading: a merge of an image with one fails
// inside the append, after the image has grown.
std::unique_ptr<TReferenceLists> failingLists() {
  // Overrides only addZOLI, so the ZOLI reading in the merged image throws after the image has
  // been appended.
  struct Failing : TValueReferenceLists {
    void addZOLI(const TVerdanixTime&, int, int, int, int) override { kw::throwError("no room"); }
  };
  return std::make_unique<Failing>();
}

// A lists maker whose ZOLI readings cannot get their reference.
std::unique_ptr<TReferenceLists> noReferenceLists() {
  struct NoReference : TValueReferenceLists {
    float zoliReference(const TVerdanixTime&, int) override { kw::throwError("no reference"); }
  };
  return std::make_unique<NoReference>();
}

TEST_F(RecordView, FailedMergeChangesNothing) {
  struct Case {
    const char* what;
    bool afterAppend;
  };
  // The first case fails in the parser before anything is changed; the second fails after the
  // append; both must leave the record and view exactly as they were.
  for (const Case c : {Case{"image the parser rejects", false}, Case{"failure after the append", true}}) {
    ImageWriter more;
    more.time(at(900));
    vxsamples::protocolMeasurement(more, "OJIP", vxsamples::ojipProgram());
    more.time(at(960)).zoli(22, 1, 2, 30, 500);
    auto other = makeRecord(more);
    other->notes = " other";
    other->track.add(TGPSData::DATA{deviceTime(at(900)), {48, 0, 'N'}, {17, 0, 'E'}});
    if (!c.afterAppend) {
      more.bytesAsIs({0xEE, 0, 0});
      setImage(*other, more.bytes());
    }
    // The failing factory is set only for the second case and reset once the checks are done, so
    // the good merge below and later tests use the default lists.
    if (c.afterAppend) setReferenceListsFactory(&failingLists);
    auto record = makeRecord(foMeasurements(3));
    record->notes = "notes";
    TGPSData::DATA point{deviceTime(at(0)), {47, 1.0, 'N'}, {16, 2.0, 'E'}};
    record->track.add(point);
    TVerdanixForm16 view(nullptr, record.get());
    // Saved so the check can show the appended image was cut back to its old length.
    const int length = record->length;
    vx::TScriptedUi ui;
    log.clear();

    EXPECT_FALSE(view.addData(other.get())) << c.what;
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].text, "Data from device is wrong");
    EXPECT_EQ(ui.messages[0].kind, vx::TMsgKind::Error);
    EXPECT_EQ(ui.messages[0].buttons, unsigned(vx::mbOK));
    EXPECT_NE(log.text().find("Error -> TVerdanixForm11::addData parseData\n"), std::string::npos);
    EXPECT_EQ(record->length, length) << c.what;
    EXPECT_EQ(record->descriptions.size(), 3u) << c.what;
    EXPECT_EQ(record->notes, "notes") << c.what;
    EXPECT_EQ(record->track.count(), 1) << c.what;
    EXPECT_FALSE(record->modified) << c.what;
    EXPECT_EQ(view.datasets().size(), 3u) << c.what;
    EXPECT_EQ(view.Grid->model()->columnCount(), 3) << c.what;
    EXPECT_EQ(view.PageControl1->count(), 2) << c.what;
    EXPECT_TRUE(view.legendEntries().empty()) << c.what;
    EXPECT_EQ(view.Notes->toPlainText(), "notes") << c.what;
    EXPECT_TRUE(paints(view));
    setReferenceListsFactory(nullptr);

    // The record still takes a good merge afterwards.
    auto good = makeRecord(foMeasurements(1, 2000));
    // After either rollback, a valid merge still adds its one column to the three.
    EXPECT_TRUE(view.addData(good.get())) << c.what;
    EXPECT_EQ(view.Grid->model()->columnCount(), 4) << c.what;
  }
}

// A view whose measurements fail to be finished from a given count on.
class FailingView : public TVerdanixForm16 {
public:
  using TVerdanixForm16::TVerdanixForm16;
  // SIZE_MAX means flushDataset never throws.
  size_t failFrom = SIZE_MAX;

protected:
  // The base call finishes the dataset first, so on a throw the dataset is already in datasets()
  // and the merge must remove it again.
  void flushDataset(TTavoDataset* dataset) override {
    TVerdanixForm16::flushDataset(dataset);
    if (datasets().size() >= failFrom) kw::throwError("measurement not finished");
  }
};

TEST_F(RecordView, MergeFailingWhileItsMeasurementsAreBuiltTakesThemOutAgain) {
  ImageWriter more;
  more.time(at(900)).fo16(1, 2).time(at(960));
  vxsamples::protocolMeasurement(more, "OJIP", vxsamples::ojipProgram());
  more.time(at(1020));
  vxsamples::protocolMeasurement(more, "NPQ", vxsamples::npqProgram());
  auto other = makeRecord(more);
  ImageWriter own = foMeasurements(2);
  own.time(at(300));
  vxsamples::protocolMeasurement(own, "OJIP", vxsamples::ojipProgram());
  auto record = makeRecord(own);
  FailingView view(nullptr, record.get());
  ASSERT_EQ(view.PageControl1->count(), 3);
  QCheckBox* ownBox = view.legendEntries().at(view.datasets()[2]).box();
  view.failFrom = 6;  // the merged fo and OJIP measurements are in, the NPQ one fails
  vx::TScriptedUi ui;

  EXPECT_FALSE(view.addData(other.get()));
  EXPECT_EQ(view.datasets().size(), 3u);
  EXPECT_EQ(view.Grid->model()->columnCount(), 3);
  ASSERT_EQ(view.PageControl1->count(), 3);  // the NPQ page went, the own OJIP page stays
  EXPECT_EQ(tabText(view, 2), "Graph: OJIP");
  ASSERT_EQ(view.legendEntries().size(), 1u);
  TFrameGraf* ojip = view.graphPages().at("OJIP").frame;
  // Only the view's own OJIP curve and legend box remain on the page the merge had added to.
  EXPECT_EQ(ojip->legendCount(), 1);
  EXPECT_EQ(ojip->legendBoxes()[0], ownBox);
  EXPECT_EQ(ojip->series().size(), 1u);
  EXPECT_EQ(record->descriptions.size(), 3u);
  EXPECT_FALSE(record->modified);
  EXPECT_TRUE(paints(view));

  // The next curve on that page takes the colour after the remaining one's.
  view.failFrom = SIZE_MAX;
  EXPECT_TRUE(view.addData(other.get()));
  EXPECT_EQ(view.datasets().size(), 6u);
  // Dataset 4 is the merged OJIP curve; it is green because the remaining own curve still holds
  // blue.
  EXPECT_EQ(view.legendEntries().at(view.datasets()[4]).series->color(), QColor(0, 255, 0));
}

TEST_F(RecordView, ReadingWithoutAReferenceIsShownWithoutItsRatio) {
  // The factory is in place only while the record is made, and reset before the view is built.
  setReferenceListsFactory(&noReferenceLists);
  ImageWriter w = foMeasurements(1);
  w.time(at(60)).zoli(21, 1, 2, 30, 500);
  auto record = makeRecord(w);
  setReferenceListsFactory(nullptr);
  TVerdanixForm16 view(nullptr, record.get());
  ASSERT_EQ(view.datasets().size(), 2u);
  auto* zoli = dynamic_cast<TZOLIData*>(view.datasets()[1]->items.at(0));
  ASSERT_NE(zoli, nullptr);
  // The ratio is NaN and the reference error is logged, yet the reading is still shown.
  EXPECT_TRUE(std::isnan(zoli->zoli));
  EXPECT_NE(log.text().find("no reference"), std::string::npos);
  EXPECT_TRUE(paints(view));
}

TEST_F(RecordView, GpsFixesWithinAMinuteJoinTheirMeasurement) {
  ImageWriter w;
  w.time(at(0)).fo16(1, 2).time(at(600)).fo16(3, 4).time(at(1200)).fo16(5, 6).gps({47.5, 16.25});
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  EXPECT_FALSE(view.isModified());

  TGPSData track;
  // A fix 59 s after measurement 1 joins it; one exactly 60 s after measurement 2 does not, so the
  // window is shorter than 60 s.
  track.add(TGPSData::DATA{deviceTime(at(59)), {47, 30.0, 'N'}, {16, 15.0, 'E'}});   // 59 s after #1
  track.add(TGPSData::DATA{deviceTime(at(660)), {47, 31.0, 'N'}, {16, 16.0, 'E'}});  // 60 s after #2
  track.add(TGPSData::DATA{deviceTime(at(1200)), {48, 0.0, 'N'}, {17, 0.0, 'E'}});   // #3 has its own
  ASSERT_TRUE(view.attachGPS(&track));
  EXPECT_TRUE(view.isModified());
  // All three fixes are stored in the record's track, even those that joined no measurement.
  EXPECT_EQ(record->track.count(), 3);

  const auto& first = view.datasets()[0]->items;
  ASSERT_EQ(first.size(), 2u);
  auto* gps = dynamic_cast<TGPSdata*>(first.back());
  ASSERT_NE(gps, nullptr);
  EXPECT_EQ(gps->latitude.degrees, 47);
  EXPECT_DOUBLE_EQ(gps->latitude.minutes, 30.0);
  EXPECT_EQ(view.datasets()[1]->items.size(), 1u);
  EXPECT_EQ(view.datasets()[2]->items.size(), 2u);
  // Measurement 3 keeps its own fix from the image (latitude 47) rather than the track's 48.
  EXPECT_EQ(dynamic_cast<TGPSdata*>(view.datasets()[2]->items[1])->latitude.degrees, 47);
}

TEST_F(RecordView, EmptyTrackOnARecordWithoutTrackMatchesNothing) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  TGPSData empty;
  // Attaching an empty track succeeds but changes nothing, so the record stays unmodified.
  EXPECT_TRUE(view.attachGPS(&empty));
  EXPECT_FALSE(view.isModified());
  EXPECT_EQ(view.datasets()[0]->items.size(), 1u);
}

TEST_F(RecordView, AFailingMeasurementIsShownWithTheOthers) {
  ImageWriter w = foMeasurements(1);
  w.time(at(60)).nitrogen(99, 0.5f);  // no calibration table holds key 99
  w.time(at(120)).pri(10, 20);
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  EXPECT_EQ(view.Grid->model()->columnCount(), 3);
  // The failing nitrogen measurement is logged by its 0-based index and still keeps its column.
  EXPECT_NE(log.text().find("measurement 1"), std::string::npos) << log.text();
  EXPECT_TRUE(paints(view));
}

TEST_F(RecordView, JsonOfAllMeasurementsIncludingAnEmptyOne) {
  ImageWriter w;
  // Two time records with nothing between them make an empty first measurement, exported with an
  // empty type.
  w.time(at(0)).time(at(60)).fo16(1500, 100);
  auto record = makeRecord(w);
  record->setDescription(1, "say \"hi\"");
  TVerdanixForm16 view(nullptr, record.get());
  const std::string text = view.exportJSON();
  nlohmann::json doc = nlohmann::json::parse(text);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["type"], "");
  EXPECT_EQ(doc[1]["type"], "Fo");
  EXPECT_EQ(doc[1]["description"], "say \"hi\"");
  // The array opens with CRLF; with no measurements the output is just the brackets with two CRLFs
  // between them.
  EXPECT_EQ(text.substr(0, 3), "[\r\n");

  auto none = makeRecord(ImageWriter());
  TVerdanixForm16 emptyView(nullptr, none.get());
  EXPECT_EQ(emptyView.exportJSON(), "[\r\n\r\n]");
}

TEST_F(RecordView, TextExportRunsWithTheDialogsChoices) {
  ImageWriter w = foMeasurements(2);
  w.time(at(200)).pri(10, 20);
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  // The caption is written to the export header as the file name line.
  view.setCaption("Untitled - 7");
  const std::string path = folder.file("out.txt");

  struct Case {
    const char* what;
    bool ok;
    bool selectedOnly;
    std::vector<std::string> lines;  // expected position and time of the data lines
  };
  const Case cases[] = {
      {"cancelled", false, false, {}},
      {"all Fo", true, false, {"1\t" + formatDeviceTime(deviceTime(at(0))), "2\t" + formatDeviceTime(deviceTime(at(60)))}},
      {"the current one only", true, true, {"1\t" + formatDeviceTime(deviceTime(at(60)))}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    vx::TScriptedUi ui;
    std::vector<std::string> boxes;
    ui.files.push_back(path);
    // Records the item checkbox texts, then either cancels or ticks Fo, sets the selected-only box
    // and presses OK, returning the dialog's result.
    ui.modals.push_back([&](QDialog* d) {
      auto* dialog = static_cast<TfmExport16*>(d);
      for (QCheckBox* b : dialog->itemBoxes) boxes.push_back(vx::fromQ(b->text()));
      if (!c.ok) return int(vx::mrCancel);
      dialog->itemBoxes[0]->setChecked(true);  // "Fo"
      dialog->cbSelectOnly->setChecked(c.selectedOnly);
      dialog->btOk->click();
      return dialog->ModalResult;
    });
    // Column 2 is the second Fo measurement, so the selected-only case exports only that one,
    // numbered 1 in the file.
    view.setCurrentColumn(2);
    view.exportData();
    EXPECT_EQ(boxes, (std::vector<std::string>{"Fo", "PRI"})) << c.what;
    ASSERT_EQ(ui.modalNames.size(), 1u);
    EXPECT_EQ(ui.modalNames[0], "fmExport16");
    if (!c.ok) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 5u) << c.what;
    EXPECT_EQ(lines[0], "Verdanix ASCII Export File");
    EXPECT_EQ(lines[2], "File Name: Untitled - 7");
    std::vector<std::string> first;
    // Data lines start at the sixth line; each is cut just before its second tab, leaving position
    // and time.
    for (size_t i = 5; i < lines.size(); ++i) {
      const size_t second = lines[i].find('\t', lines[i].find('\t') + 1);
      first.push_back(lines[i].substr(0, second));
    }
    EXPECT_EQ(first, c.lines) << c.what;
  }

  // OK with nothing ticked: the dialog says so and no file is written, also when the dialog
  // is ended with OK after that.
  std::filesystem::remove(path);
  vx::TScriptedUi ui;
  ui.files.push_back(path);
  // OK is pressed without ticking any item, and the callback still returns OK to end the dialog.
  ui.modals.push_back([&](QDialog* d) {
    static_cast<TfmExport16*>(d)->btOk->click();
    return int(vx::mrOk);
  });
  view.exportData();
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(ui.messages.size(), 1u);
  // rfind from position 0 returning 0 checks that the message starts with this text.
  EXPECT_EQ(ui.messages[0].text.rfind("No measurement is selected: nothing was written.", 0), 0u) << ui.messages[0].text;
  // The file dialog is never reached when nothing is selected.
  EXPECT_TRUE(ui.fileDialogs.empty());
}

TEST_F(RecordView, SaveWritesTheRecordAndClearsTheModifiedFlag) {
  auto record = makeRecord(foMeasurements(2));
  TVerdanixForm16 view(nullptr, record.get());
  view.GridSetEditText(2, 3, "saved");
  ASSERT_TRUE(view.isModified());
  const std::string path = folder.file("rec.dat");
  view.save(path);
  EXPECT_FALSE(view.isModified());
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The saved file starts with the class name and its terminating NUL, 18 bytes in all.
  EXPECT_EQ(bytes.str().substr(0, 18), std::string("TVerdanixRecord16\0", 18));
  EXPECT_NE(bytes.str().find("saved"), std::string::npos);
}

TEST_F(RecordView, TenThousandMeasurementsMakeOneColumnEach) {
  auto record = makeRecord(foMeasurements(10000));
  TVerdanixForm16 view(nullptr, record.get());
  EXPECT_EQ(view.Grid->model()->columnCount(), 10000);
  EXPECT_EQ(view.cellText(10000, 0), "10000");
  view.resize(900, 400);
  view.show();
  // Scrolls to the last of the 10000 columns before grabbing, so its drawing is exercised as well.
  view.Grid->scrollTo(view.Grid->model()->index(2, 9999));
  EXPECT_FALSE(view.grab().isNull());
}

// What the grid draws that does not fit: every cell of the measurements, the header column
// and the captions of the view's tabs.
std::vector<std::string> gridMisfits(TVerdanixForm16& view) {
  // Joins what the grid's cells draw cut off with the widget captions that do not fit.
  std::vector<std::string> out = vxtest::tableMisfits(view.Grid);
  const auto widgets = vxtest::textMisfits(&view);
  out.insert(out.end(), widgets.begin(), widgets.end());
  return out;
}

kw::TRef<TVerdanixRecord16> recordOf(const vxsamples::Sample& sample) {
  const int n = static_cast<int>(sample.image.size());
  return kw::TRef<TVerdanixRecord16>(
      new TVerdanixRecord16(TVxData::copyImage(sample.image.data(), n), n, nullptr));
}

class RecordViewTextFit : public RecordView {};

// Every measurement kind, a protocol with its results and a long description: each column is
// as wide as its widest text and the Value row shows every measurement whole, at the default
// font and at 125% of it.
TEST_F(RecordViewTextFit, EveryCellTextFitsItsColumn) {
  for (double factor : {1.0, 1.25}) {
    vxtest::ScaledFont font(factor);
    for (const vxsamples::Sample& sample : {vxsamples::demoImage(), vxsamples::everyRecordImage()}) {
      auto record = recordOf(sample);
      // A description long enough that column 0 must grow beyond kColumnWidth to fit it.
      record->setDescription(0, "Field trial 2024, north slope, plot 7 (\xE9t\xE9)");
      TVerdanixForm16 view(nullptr, record.get());
      view.resize(1200, 700);
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      const auto misfits = gridMisfits(view);
      EXPECT_TRUE(misfits.empty()) << "font x" << factor << vxtest::joined(misfits);
      EXPECT_GT(view.Grid->columnWidth(0), TVerdanixForm16::kColumnWidth);  // the long description
    }
  }
}

// The check itself sees texts cut by a narrow column and a low Value row.
TEST_F(RecordViewTextFit, TheCheckSeesCellsNarrowedOrLoweredByHand) {
  auto record = recordOf(vxsamples::demoImage());
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(900, 500);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(gridMisfits(view).empty());
  // Narrowing the first column by hand must show up as misfits.
  view.Grid->setColumnWidth(0, 70);
  const auto narrow = gridMisfits(view);
  EXPECT_FALSE(narrow.empty());
  const int header = view.Grid->verticalHeader()->width();
  // A 20-pixel row header cuts its texts, which the rendered check must report; the original width
  // is restored afterwards.
  view.Grid->verticalHeader()->setFixedWidth(20);
  QCoreApplication::processEvents();
  const auto headerMisfits = vxtest::renderedMisfits(view.Grid->verticalHeader()->viewport(), "row header");
  EXPECT_FALSE(headerMisfits.empty());
  view.Grid->verticalHeader()->setFixedWidth(header);
  view.Grid->setColumnWidth(0, 400);
  // A 40-pixel Value row is too low for the demo measurements, so some value must be reported as
  // cut short.
  view.Grid->verticalHeader()->resizeSection(2, 40);
  const auto low = gridMisfits(view);
  EXPECT_TRUE(std::any_of(low.begin(), low.end(), [](const std::string& m) {
    return m.find("cut short") != std::string::npos;
  })) << vxtest::joined(low);
}

// On a window too short for the Value row, the row keeps the height its measurements need and
// the grid scrolls; nothing is cut short.
TEST_F(RecordViewTextFit, ValueRowScrollsOnAShortWindow) {
  auto record = recordOf(vxsamples::demoImage());
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(700, 220);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  QCoreApplication::processEvents();
  // The row keeps at least the needed height, and the grid gains a vertical scroll range instead.
  EXPECT_GE(view.Grid->rowHeight(2), view.valueRowNeed());
  EXPECT_GT(view.Grid->verticalScrollBar()->maximum(), 0);
  const auto misfits = gridMisfits(view);
  EXPECT_TRUE(misfits.empty()) << vxtest::joined(misfits);
  // A protocol scrolled by a drag shows its " . . . " on purpose; the row stays as it was.
  const int need = view.valueRowNeed();
  TPData::scrollOffset = 40;
  view.Grid->viewport()->update();
  QCoreApplication::processEvents();
  // Scrolling the protocol by offset does not change the height the Value row needs.
  EXPECT_EQ(view.valueRowNeed(), need);
}

// A large record: the columns past the first ones are fitted when they are scrolled into view.
TEST_F(RecordViewTextFit, ColumnsFarRightFitWhenScrolledTo) {
  auto record = makeRecord(foMeasurements(400));
  record->setDescription(390, "The last plot of the day, after the rain shower");
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(900, 500);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  view.Grid->scrollTo(view.Grid->model()->index(3, 390));
  QCoreApplication::processEvents();
  view.Grid->viewport()->repaint();
  // columnAt returns -1 past the last column, which the check below counts as the last column,
  // 399.
  const int first = view.Grid->columnAt(0), last = view.Grid->columnAt(view.Grid->viewport()->width() - 1);
  ASSERT_LE(first, 390);
  ASSERT_GE(last < 0 ? 399 : last, 390);
  // Column 390 was widened for its long description only once it had scrolled into view.
  EXPECT_GT(view.Grid->columnWidth(390), TVerdanixForm16::kColumnWidth);
  const auto misfits = vxtest::cellMisfits(view.Grid, first, last);
  EXPECT_TRUE(misfits.empty()) << vxtest::joined(misfits);
}

// A description typed longer than its column, and a GPS fix attached later, widen the column.
TEST_F(RecordViewTextFit, TypedDescriptionAndAttachedFixWidenTheirColumns) {
  ImageWriter w = foMeasurements(2);
  auto record = makeRecord(w);
  TVerdanixForm16 view(nullptr, record.get());
  view.resize(900, 500);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // The short sample texts fit the form's default column width, so no widening happens at first.
  EXPECT_EQ(view.Grid->columnWidth(0), TVerdanixForm16::kColumnWidth);  // the form's own width fits
  // Model row 3 is the description row and model column 0 the first measurement, so this edit
  // widens the first column.
  view.Grid->model()->setData(view.Grid->model()->index(3, 0), "Leaf 12 of the shaded row, second visit",
                              Qt::EditRole);
  EXPECT_GT(view.Grid->columnWidth(0), TVerdanixForm16::kColumnWidth);
  TGPSData track;
  // The fix is 5 s after the second measurement at 60 s, so it joins that one and its long
  // coordinates must fit the column.
  track.add(TGPSData::DATA{deviceTime(at(60 + 5)), {47, 30.12345678, 'S'}, {116, 15.87654321, 'W'}});
  ASSERT_TRUE(view.attachGPS(&track));
  QCoreApplication::processEvents();
  ASSERT_EQ(view.datasets()[1]->items.size(), 2u);
  const auto misfits = gridMisfits(view);
  EXPECT_TRUE(misfits.empty()) << vxtest::joined(misfits);
}

}  // namespace
