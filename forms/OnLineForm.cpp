/*
 * Builds the online window of an instrument from what the instrument reports over the serial line,
 * and turns the user's changes into commands back to it. UpdateControls locks the port, sends DI
 * and GP through TSerialStream, and parseInterface and parseProtocols read the replies record by
 * record; each record creates controls on a tab made on first need. The tabs then place their
 * controls with TLayout, and the window fits the current page and docks at the main window's right
 * edge. Control handlers send DS, DSTM or RP commands through sendCommand, but send nothing while
 * updating_ is set during this build.
 */
#include "OnLineForm.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMoveEvent>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/kwUtils.h"
#include "link/kwLineReader.h"
#include "link/kwReplies.h"
#include "vxClock.h"
#include "vxFit.h"
#include "vxUi.h"
#include "wqOnline11.h"

// ------------------------------------------------------------------ hooks and the maker

TOnlineHooks& onlineHooks() {
  // Created on first use; installOnlineWindows replaces its contents, and Dock and FitToPage read
  // mainWindow from it.
  static TOnlineHooks hooks;
  return hooks;
}

void installOnlineWindows(TOnlineHooks hooks) {
  onlineHooks() = std::move(hooks);
  // Generation 11 gets TfmOnline11 with the port set directly; every other generation gets this
  // window, which is given the port before UpdateControls queries it, is docked on side 1
  // (bottom), and is then built and shown.
  verdanix::setOnlineWindowMaker([](int generation, verdanix::TSerial* port) -> verdanix::TOnlineWindow* {
    if (generation == 11) {
      auto* w = new TfmOnline11();
      w->port = port;
      return w;
    }
    auto* w = new TFormOnLine();
    w->SetSerial(port);
    w->SetDockSide(1);
    w->UpdateControls();
    return w;
  });
}

// ------------------------------------------------------------------ layout

void TLayout::grid(int w, int n, int& cols, int& rows) {
  if (n < 1) n = 1;
  cols = int(std::ceil(std::sqrt(double(n))));
  if (w * cols < 500)
    while (std::abs(w * cols - 500) < 100 && cols < n) ++cols;
  if (w * cols > 500)
    while (std::abs(w * cols - 500) < 100 && cols > 1) --cols;
  // With as many columns as controls, rows is left as the caller set it; every caller here sets 1,
  // which is right for one row.
  if (cols == n) return;
  rows = (n + cols - 1) / cols;
  if (rows * cols == n) return;
  while (cols > 1 && (n + cols - 2) / (cols - 1) == rows) --cols;
}

// Kind 0 lays out a grid at 5 px per cell plus 20 px of margin; any other kind lays out one column
// of n rows. Example: 150 by 55 with n=5 (3 by 2) gives 485 by 140. The result is held within
// 200..700 by 115..450.
void TLayout::size(int kind, int w, int h, int n, int& width, int& height) {
  if (kind == 0) {
    int cols = 1, rows = 1;
    if (n > 1) grid(w, n, cols, rows);
    width = cols * w + 5 * cols + 20;
    height = rows * h + 5 * rows + 20;
  } else {
    width = w + 20;
    height = n * h + 5 * n + 15;
  }
  width = std::clamp(width, 200, 700);
  height = std::clamp(height, 115, 450);
}

// The first call on a TLayout fills the start positions of its columns and rows; each call then
// hands out the next cell, left to right and row by row. So each arrange uses a fresh TLayout and
// calls it once per control with the same arguments.
void TLayout::position(int kind, int w, int h, int n, int& left, int& top) {
  if (columns_.empty() && rows_.empty()) {
    if (kind == 0) {
      int cols = 1, rows = 1;
      grid(w, n, cols, rows);
      // Columns sit 10 px apart and rows 5 px; setBoxSize later grows the content to what the
      // controls cover.
      for (int c = 0; c < cols; ++c) columns_.push_back(10 + c * (w + 10));
      for (int r = 0; r < rows; ++r) rows_.push_back(10 + r * (h + 5));
    } else {
      // Centred in the least width; a wider control starts at the margin instead of
      // reaching past the left edge.
      columns_.push_back((200 - w) / 2 >= 0 ? (200 - w) / 2 : 10);
      // At least one row, so rows_.back() exists even for n of 0.
      for (int r = 0; r < std::max(n, 1); ++r) rows_.push_back(10 + r * (h + 5));
    }
    col_ = row_ = 0;
  }
  // Past the last cell the controls go on below the last row (more controls than cells).
  left = columns_[col_];
  top = row_ < rows_.size() ? rows_[row_] : rows_.back() + int(row_ - rows_.size() + 1) * (h + 5);
  // After the last column, the next call starts the next row.
  if (++col_ >= columns_.size()) {
    col_ = 0;
    ++row_;
  }
}

// ------------------------------------------------------------------ controls

TRadioGroupOnline::TRadioGroupOnline(QWidget* parent) : QGroupBox(parent), group_(new QButtonGroup(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 2, 4, 2);
  layout->setSpacing(0);
  group_->setExclusive(true);
  // Button ids are their positions in buttons_, because addItem uses the count as id; a click
  // stores the clicked position and then calls OnClick.
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    index_ = id;
    if (OnClick) OnClick(this);
  });
}

void TRadioGroupOnline::addItem(const QString& text) {
  auto* b = new QRadioButton(text, this);
  group_->addButton(b, int(buttons_.size()));
  layout()->addWidget(b);
  buttons_.push_back(b);
  // A button at the position index_ already names is checked as it is added.
  if (index_ == int(buttons_.size()) - 1) b->setChecked(true);
}

QString TRadioGroupOnline::item(int i) const {
  // Any i outside 0..count-1 gives an empty text; button() gives null in the same way.
  return i >= 0 && i < count() ? static_cast<QRadioButton*>(buttons_[size_t(i)])->text() : QString();
}

QWidget* TRadioGroupOnline::button(int i) const { return i >= 0 && i < count() ? buttons_[size_t(i)] : nullptr; }

void TRadioGroupOnline::setItemIndex(int index) {
  // Any index outside -1..count-1 becomes -1, which means no selection.
  if (index < -1 || index >= count()) index = -1;
  index_ = index;
  // Signals of the group and of each button are blocked, so a selection set by code never reaches
  // OnClick and sends no command. Exclusivity is off meanwhile because an exclusive group does not
  // let its checked button be unchecked, which index -1 needs.
  const QSignalBlocker block(group_);
  group_->setExclusive(false);
  for (int i = 0; i < count(); ++i) {
    auto* b = static_cast<QRadioButton*>(buttons_[size_t(i)]);
    const QSignalBlocker blockButton(b);
    b->setChecked(i == index);
  }
  group_->setExclusive(true);
}

TUpDown::TUpDown(QWidget* parent) : QWidget(parent), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  up_->setObjectName("up");
  down_->setObjectName("down");
  up_->setArrowType(Qt::UpArrow);
  down_->setArrowType(Qt::DownArrow);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  up_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  down_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout->addWidget(up_);
  layout->addWidget(down_);
  connect(up_, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
}

void TUpDown::setRange(int minimum, int maximum) {
  min_ = minimum;
  // The maximum is never below the minimum, and the position is pulled into the new range.
  max_ = std::max(minimum, maximum);
  position_ = std::clamp(position_, min_, max_);
}

void TUpDown::setPosition(int position) { position_ = std::clamp(position, min_, max_); }

void TUpDown::step(int direction) {
  const int next = position_ + (direction > 0 ? 1 : -1);
  if (next < min_ || next > max_) return;  // at the end of the range nothing changes
  // OnChanging can refuse the step; the position moves only when it approves.
  if (OnChanging && !OnChanging(next, direction)) return;
  position_ = next;
}

TExtraLE::TExtraLE(QWidget* parent) : QLineEdit(parent) {}

// Puts the label just above the edit. Its width is the room from the edit's left edge to 4 px
// before the box's right edge, at most 100, but never less than the label's hinted width, so its
// text is never cut. Example: a box 90 wide with the edit at 16 gives 70, and a label hinted 110
// wide gets 110, past the box, which addValue then widens.
void TExtraLE::placeLabel() {
  if (!label) return;
  const int h = label->sizeHint().height();
  // 100 wide, but no wider than its text needs inside the value box.
  int width = 100;
  if (QWidget* box = label->parentWidget()) width = std::min(width, std::max(box->width() - x() - 4, 0));
  label->setGeometry(x(), y() - h - 1, std::max(width, label->sizeHint().width()), h);
}

void TExtraLE::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // The edit is left when the focus moves on inside the window, not when another window
  // becomes active or a menu opens.
  const Qt::FocusReason r = event->reason();
  if (r == Qt::ActiveWindowFocusReason || r == Qt::PopupFocusReason) return;
  if (OnExit) OnExit(this);
}

void TExtraLE::keyReleaseEvent(QKeyEvent* event) {
  QLineEdit::keyReleaseEvent(event);
  // The base class handles the key first; OnKeyUp then gets the key code.
  if (OnKeyUp) OnKeyUp(this, event->key());
}

// ------------------------------------------------------------------ the stream

int TSerialStream::available() {
  // Gives -1 when there is no port or the port reports a negative count; otherwise the bytes
  // queued at the port plus those buffered but not yet read.
  const int waiting = port_ ? port_->inQueue() : -1;
  return waiting < 0 ? -1 : waiting + int(ahead_.size() - next_);
}

void TSerialStream::readAhead() {
  // A read takes what is waiting, up to a small buffer; the reader's own bound of each read is
  // set so that it ends where the answer's bound ends.
  constexpr size_t kChunk = 256;
  const verdanix::TLineReader reader(port_, true);
  const long long now = verdanix::TLineReader::nowUs();
  const long long patienceUs = verdanix::replyPatienceMs() * 1000LL;
  // An answer's deadlines are set at its first read: the first byte must come within the reply
  // patience, and the whole answer within that plus the line time of kMaxAnswer bytes.
  if (endUs_ == 0) {
    beginUs_ = now + patienceUs;
    endUs_ = beginUs_ + verdanix::lineTimeUs(port_, kMaxAnswer);
  }
  // An answer that has not begun within the reply time-out is none.
  const long long until = read_ == 0 ? beginUs_ : endUs_;
  // The line time of one chunk is taken off, so the read's own bound ends at the deadline; a
  // deadline already past gives a negative patience, and the clamp keeps the value within int.
  const long long leftMs = (until - now - verdanix::lineTimeUs(port_, kChunk)) / 1000;
  const int patienceMs = int(std::clamp<long long>(leftMs, -1000000, 1000000000));
  std::string got;
  // The callback asks for up to kChunk bytes while nothing has arrived, and for none once
  // something has.
  const verdanix::TLineReader::End end =
      reader.read(got, kChunk, patienceMs, [](const std::string& g) { return g.empty() ? kChunk : size_t(0); });
  if (end == verdanix::TLineReader::End::Lost) kw::throwError("TSerialStream::readChar -> the port is closed or lost");
  if (got.empty()) kw::throwError("TSerialStream::readChar -> no answer from the instrument");
  // Consumed bytes are dropped before the new ones are appended, so the buffer holds only what is
  // unread.
  ahead_.erase(0, next_);
  next_ = 0;
  ahead_ += got;
}

char TSerialStream::readChar() {
  // read_ counts every byte of the current answer, so an answer that runs past kMaxAnswer bytes
  // throws instead of being read without end.
  if (read_ >= kMaxAnswer) kw::throwError("TSerialStream::readChar -> answer longer than %d bytes", kMaxAnswer);
  // The port is read only when every buffered byte has been handed out.
  if (next_ == ahead_.size()) readAhead();
  ++read_;
  return ahead_[next_++];
}

void TSerialStream::lock() {
  if (port_) port_->lock();
}

void TSerialStream::unlock() {
  if (port_) port_->ulock();
}

// Logs the request, purges the port and sends only the first two characters plus a NUL, three
// bytes in all; UpdateControls holds the port's lock around both of its requests and their
// parsing.
void TSerialStream::request(const char* what) {
  kw::logPrint("%s\n", what);
  // A new answer: nothing of the last one is kept, and its bound starts with its first read.
  read_ = 0;
  ahead_.clear();
  next_ = 0;
  beginUs_ = endUs_ = 0;
  if (!port_) return;
  port_->purge();
  const char command[3] = {what[0], what[1], '\0'};
  port_->send(command, 3);
}

void TSerialStream::requestInterface() { request("DI"); }
void TSerialStream::requestProtocols() { request("GP"); }

// Reads up to a NUL, which is not kept; a text of kMaxReplyText characters still ends normally,
// but one more character before the NUL throws.
std::string TSerialStream::readText() {
  std::string text;
  for (;;) {
    const char c = readChar();
    if (c == '\0') return text;
    if (int(text.size()) >= verdanix::kMaxReplyText)
      kw::throwError("TSerialStream::readText -> text longer than %d bytes", verdanix::kMaxReplyText);
    text += c;
  }
}

// Gives -1 when the port is missing or closed; otherwise it purges and sends under the port's lock
// and returns what the port's send returns.
int TSerialStream::send(const void* bytes, int count) {
  if (!port_ || !port_->isOpen()) return -1;
  lock();
  port_->purge();
  const int sent = port_->send(bytes, count);
  unlock();
  return sent;
}

// ------------------------------------------------------------------ tabs

TBaseTab::TBaseTab(TFormOnLine* form, const QString& caption)
    : QWidget(form->PgCtrl), scrollBox(new QScrollArea(this)), content(new QWidget), form_(form) {
  // The page holds a scroll area whose content widget carries the controls at fixed geometry; as
  // the scroll area does not resize its widget, content larger than the box scrolls. The
  // constructor adds the page, so tabs appear in the order their first records arrive.
  setObjectName(caption);
  scrollBox->setFrameShape(QFrame::NoFrame);
  scrollBox->move(0, 0);
  scrollBox->setWidget(content);
  scrollBox->setWidgetResizable(false);
  form->PgCtrl->addTab(this, caption);
}

void TBaseTab::setBoxSize(int width, int height) {
  boxSize_ = QSize(width, height);
  scrollBox->resize(width, height);
  QRect used;
  // The content covers the box and every direct child plus 6 px; QRect's right and bottom are the
  // last pixel inside.
  for (QWidget* w : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) used |= w->geometry();
  content->resize(std::max(width, used.right() + 6), std::max(height, used.bottom() + 6));
}

void TBaseTab::EnableAll(bool enabled) {
  setEnabled(enabled);
  scrollBox->setEnabled(enabled);
  content->setEnabled(enabled);
  for (QWidget* w : content->findChildren<QWidget*>())
    if (!qobject_cast<QLabel*>(w)) w->setEnabled(enabled);
}

void TSwitchTab::RadioClick(TRadioGroupOnline* group) {
  if (form_->updating()) return;
  // Sends DS, the group's two-character code and the selected position; while the form is updating
  // it sends nothing, so building the controls sends no commands.
  form_->sendCommand("DS" + group->code + std::to_string(group->ItemIndex()));
}

void TSwitchTab::arrange() {
  int w = 0, h = 0;
  // Every group gets the largest width and height, so the grid cells are equal.
  for (auto* g : groups) {
    w = TLayout::maxOf(w, g->width());
    h = TLayout::maxOf(h, g->height());
  }
  const int n = int(groups.size());
  TLayout layout;
  int width = 0, height = 0;
  TLayout::size(0, w, h, n, width, height);
  for (auto* g : groups) {
    int left = 0, top = 0;
    layout.position(0, w, h, n, left, top);
    g->setGeometry(left, top, w, h);
  }
  setBoxSize(width, height);
}

void TValueTab::ChoiceClick(TRadioGroupOnline* group) {
  if (form_->updating()) return;
  form_->sendCommand("DS" + group->code + std::to_string(group->ItemIndex()));
}

void TValueTab::TrackBarChange(TExtraLE* edit) {
  // inTrack_ stops re-entry, and the edit's signals are blocked while its text is set, so
  // ValueChange does not run.
  if (form_->updating() || inTrack_ || !edit->trackBar) return;
  inTrack_ = true;
  {
    const QSignalBlocker block(edit);
    // Undoes the mirroring set up in addValue: range 0..100 and slider value 30 give 70.
    edit->setText(QString::number(edit->maximum + edit->minimum - edit->trackBar->value()));
  }
  form_->sendCommand("DS" + edit->code + vx::fromQ(edit->text()));
  inTrack_ = false;
}

// Returning false refuses the step in TUpDown: while updating, while already inside, or without a
// direction.
bool TValueTab::UpDownChanging(TExtraLE* edit, int newValue, int direction) {
  if (form_->updating() || inUpDown_) return false;
  if (direction == 0) return false;
  inUpDown_ = true;
  // Only the low 16 bits are shown and sent, matching the 16-bit words parseInterface reads.
  const unsigned value = unsigned(newValue) & 0xFFFFu;
  {
    const QSignalBlocker block(edit);
    edit->setText(QString::number(value));
  }
  form_->sendCommand("DS" + edit->code + std::to_string(value));
  inUpDown_ = false;
  return true;
}

// Accepts only text that is wholly an integer within long long; other text is left as it is,
// logged and shown in an error box, and nothing is sent.
void TValueTab::ValueExit(TExtraLE* edit) {
  if (form_->updating() || inExit_) return;
  inExit_ = true;
  const std::string text = vx::fromQ(edit->text());
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    inExit_ = false;
    kw::logPrint("TFormOnLine: '%s' is not a valid integer value\n", text.c_str());
    vx::ui().messageBox(vx::TMsgKind::Error, "'" + text + "' is not a valid integer value", vx::mbOK, form_);
    return;
  }
  // The instrument gets nothing outside the range it gave for the value.
  value = std::clamp<long long>(value, edit->minimum, edit->maximum);
  {
    const QSignalBlocker block(edit);
    edit->setText(QString::number(value));
  }
  // The slider takes the mirrored value, as in addValue, and the up-down takes the plain one, with
  // no signals. Example: range 0..20 and text 35 send DS, the code and 20.
  if (edit->trackBar) {
    const QSignalBlocker block(edit->trackBar);
    edit->trackBar->setValue(int(edit->maximum + edit->minimum - value));
  }
  if (edit->upDown) edit->upDown->setPosition(int(value));
  form_->sendCommand("DS" + edit->code + std::to_string(value));
  inExit_ = false;
}

void TValueTab::ValueKeyUp(TExtraLE* edit, int key) {
  if (form_->updating()) return;
  // Return or Enter selects the text and commits the value as leaving the edit does; other keys do
  // nothing here.
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
  edit->selectAll();
  ValueExit(edit);
}

// Strips every character but digits as the text changes, so a minus sign or letters never stay.
// The cursor moves back by the number of characters removed: 12a3 with the cursor at 3 becomes 123
// with it at 2.
void TValueTab::ValueChange(TExtraLE* edit) {
  if (form_->updating() || inChange_) return;
  const QString text = edit->text();
  QString digits;
  for (QChar c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits == text) return;
  inChange_ = true;
  const int cursor = edit->cursorPosition() - int(text.size() - digits.size());
  {
    const QSignalBlocker block(edit);
    edit->setText(digits);
    edit->setCursorPosition(std::max(0, cursor));
  }
  inChange_ = false;
}

void TValueTab::arrange() {
  int w = 0, h = 0;
  for (auto* b : boxes) {
    w = TLayout::maxOf(w, b->width());
    h = TLayout::maxOf(h, b->height());
  }
  if (boxes.empty())  // choices alone: they keep their own size
    for (auto* c : choices) {
      w = TLayout::maxOf(w, c->width());
      h = TLayout::maxOf(h, c->height());
    }
  // Boxes and choices share one layout: boxes take the first cells and choices carry on from there
  // at the same cell size, so when boxes are present a choice takes the boxes' size.
  const int n = int(boxes.size() + choices.size());
  TLayout layout;
  int width = 0, height = 0;
  for (auto* b : boxes) {
    int left = 0, top = 0;
    layout.position(0, w, h, n, left, top);
    b->setGeometry(left, top, w, h);
  }
  TLayout::size(0, w, h, n, width, height);
  for (auto* c : choices) {
    int left = 0, top = 0;
    layout.position(0, w, h, n, left, top);
    c->setGeometry(left, top, w, h);
  }
  setBoxSize(width, height);
}

void TTimeTab::EnableAll(bool enabled) {
  TBaseTab::EnableAll(enabled);
  for (const TClockBox& c : clocks) {
    // The pickers stay off while synchronising with the computer, even when the tab is enabled.
    const bool pickers = enabled && !c.sync->isChecked();
    c.time->setEnabled(pickers);
    c.date->setEnabled(pickers);
  }
}

void TTimeTab::CheckClick(const TClockBox& clock) {
  if (form_->updating()) return;
  // Unchecking only frees the pickers. Checking locks them, sets them to the computer's local time
  // with their signals blocked so PickerChange does not send as well, and sends one DSTM command.
  if (!clock.sync->isChecked()) {
    clock.time->setEnabled(true);
    clock.date->setEnabled(true);
    return;
  }
  clock.time->setEnabled(false);
  clock.date->setEnabled(false);
  const vx::TDateTimeFields now = vx::currentClock().localNow();
  {
    const QSignalBlocker bt(clock.time), bd(clock.date);
    clock.time->setTime(QTime(now.hour, now.minute, now.second));
    clock.date->setDate(QDate(now.year, now.month, now.day));
  }
  form_->sendCommand("DSTM" + clockCommandText(now.year, now.month, now.day, now.hour, now.minute, now.second));
}

void TTimeTab::PickerChange(const TClockBox& clock) {
  if (form_->updating()) return;
  // Any change of time or date sends the whole clock as DSTM and twelve digits.
  const QDate d = clock.date->date();
  const QTime t = clock.time->time();
  form_->sendCommand("DSTM" + clockCommandText(d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()));
}

void TTimeTab::SendClick(const TClockBox& clock) {
  if (form_->updating()) return;
  clock.time->setEnabled(true);
  clock.date->setEnabled(true);
  // Frees the pickers and unchecks synchronising with its signals blocked, so CheckClick does not
  // run; this handler sends nothing itself.
  const QSignalBlocker block(clock.sync);
  clock.sync->setChecked(false);
}

void TTimeTab::arrange() {
  int w = 0, h = 0;
  for (const TClockBox& c : clocks) {
    w = TLayout::maxOf(w, c.box->width());
    h = TLayout::maxOf(h, c.box->height());
  }
  const int n = int(clocks.size());
  TLayout layout;
  int width = 0, height = 0;
  TLayout::size(0, w, h, n, width, height);
  for (const TClockBox& c : clocks) {
    int left = 0, top = 0;
    layout.position(0, w, h, n, left, top);
    c.box->setGeometry(left, top, w, h);
  }
  setBoxSize(width, height);
}

void TProtocolTab::ButtonClick(TButtonOnline* button) {
  if (form_->updating()) return;
  form_->sendCommand("RP" + button->letter);
}

void TProtocolTab::arrange() {
  int w = 0, h = 0;
  for (auto* b : buttons) {
    w = TLayout::maxOf(w, b->width());
    h = TLayout::maxOf(h, b->height());
  }
  const int n = int(buttons.size());
  TLayout layout;
  int width = 0, height = 0;
  // Kind 1 gives a single column of buttons.
  TLayout::size(1, w, h, n, width, height);
  for (auto* b : buttons) {
    int left = 0, top = 0;
    layout.position(1, w, h, n, left, top);
    b->setGeometry(left, top, w, h);
  }
  setBoxSize(width, height);
}

// ------------------------------------------------------------------ the window

std::string clockCommandText(int year, int month, int day, int hour, int minute, int second) {
  char text[32];
  // Twelve digits, two per field in year, month, day, hour, minute, second order; the year keeps
  // its last two digits, made non-negative, so 123 gives 23 and -1 gives 99.
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02d", ((year % 100) + 100) % 100, month, day, hour,
                minute, second);
  return text;
}

// A tool window kept above others, with its tabs at the bottom; the size is only a start, as
// UpdateControls fits it to the page.
TFormOnLine::TFormOnLine(QWidget* owner) : QWidget(owner, Qt::Tool | Qt::WindowStaysOnTopHint), PgCtrl(new QTabWidget(this)) {
  setObjectName("FormOnLine");
  setWindowTitle("Online");
  setAttribute(Qt::WA_DeleteOnClose);  // closing frees the window
  PgCtrl->setObjectName("PgCtrl");
  PgCtrl->setTabPosition(QTabWidget::South);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(PgCtrl);
  resize(325, 53);
  // A change of page refits the window to the new page unless updating.
  connect(PgCtrl, &QTabWidget::currentChanged, this, [this] { PgCtrlChange(); });
}

TFormOnLine::~TFormOnLine() {
  // The controls outlive this part of the window for a moment: they must not call back.
  closing_ = true;
  // Only value edits carry OnExit and OnKeyUp.
  if (valueTab_)
    for (TExtraLE* e : valueTab_->edits) {
      e->OnExit = nullptr;
      e->OnKeyUp = nullptr;
    }
}

void TFormOnLine::closeEvent(QCloseEvent* event) {
  // Closing is no change of a setting: the edit that loses the focus now sends nothing.
  closing_ = true;
  QWidget::closeEvent(event);
}

void TFormOnLine::sendCommand(const std::string& command) {
  if (!port_ || !port_->isOpen()) return;
  // Every command ends with a NUL, so DS, a two-character code and 5 go out as six bytes; a short
  // send is logged, not retried.
  std::string bytes = command;
  bytes += '\0';
  if (TSerialStream(port_).send(bytes) != int(bytes.size()))
    kw::logPrint("TFormOnLine: '%s' was not sent: the line to the instrument is lost\n", command.c_str());
}

// Each tab is made on first need, and its constructor adds its page, so tabs appear only for kinds
// of record the instrument reports, in the order first reported.
TSwitchTab* TFormOnLine::needSwitchTab() {
  if (!switchTab_) switchTab_ = new TSwitchTab(this);
  return switchTab_;
}
TValueTab* TFormOnLine::needValueTab() {
  if (!valueTab_) valueTab_ = new TValueTab(this);
  return valueTab_;
}
TTimeTab* TFormOnLine::needTimeTab() {
  if (!timeTab_) timeTab_ = new TTimeTab(this);
  return timeTab_;
}
TProtocolTab* TFormOnLine::needProtocolTab() {
  if (!protocolTab_) protocolTab_ = new TProtocolTab(this);
  return protocolTab_;
}

namespace {

// Cast through unsigned char, so bytes from 128 up are not negative.
unsigned readByte(TSerialStream& s) { return static_cast<unsigned char>(s.readChar()); }
unsigned readWord(TSerialStream& s) {
  // High byte first: 0x01 then 0x2C give 300.
  const unsigned hi = readByte(s);
  return hi << 8 | readByte(s);
}
std::string readCode(TSerialStream& s) {
  std::string code(2, ' ');
  code[0] = s.readChar();
  code[1] = s.readChar();
  return code;
}

// A state byte that names no item selects the last one.
int clampState(int state, int count, const std::string& code) {
  // A count of 0 gives -1, which setItemIndex takes as no selection; state 5 of 2 items gives 1.
  if (state < count) return state;
  kw::logPrint("TFormOnLine: state %d of '%s' has no item (%d items)\n", state, code.c_str(), count);
  return count - 1;
}

}  // namespace

// Reads records until a type byte of 0; each type is followed by one byte that is not used. Any
// read can throw (no answer, an answer or text too long, a lost port); UpdateControls catches it,
// and the controls made so far remain.
void TFormOnLine::parseInterface(TSerialStream& s) {
  for (;;) {
    const unsigned type = readByte(s);
    if (type == 0) return;
    readByte(s);  // not used
    switch (type) {
      // Switch: state byte, two-character code, then three NUL-ended texts.
      case 1: {
        SSwitch r;
        r.state = int(readByte(s));
        r.code = readCode(s);
        r.caption = s.readText();
        r.second = s.readText();
        r.third = s.readText();
        addSwitch(r);
        break;
      }
      // Value: current value, code, name, unit, then minimum and maximum; the numbers are words,
      // high byte first.
      case 2: {
        SValue r;
        r.value = readWord(s);
        r.code = readCode(s);
        r.name = s.readText();
        r.unit = s.readText();
        r.minimum = readWord(s);
        r.maximum = readWord(s);
        addValue(r);
        break;
      }
      // Clock: year past 2000 in two digits, then month, day, hour, minute and second, one byte
      // each.
      case 3: {
        readWord(s);  // not used
        const int year = int(readByte(s)), month = int(readByte(s)), day = int(readByte(s));
        const int hour = int(readByte(s)), minute = int(readByte(s)), second = int(readByte(s));
        addClock(year, month, day, hour, minute, second);
        break;
      }
      // Choice: state, code, caption and item count, then one text per item; the group is made
      // before its items are read and is at least 55 px high.
      case 4: {
        SChoice r;
        r.state = int(readByte(s));
        r.code = readCode(s);
        r.caption = s.readText();
        r.count = int(readByte(s));
        TRadioGroupOnline* g = newChoice(r);
        for (int i = 0; i < r.count; ++i) g->addItem(vx::toQ(s.readText()));
        g->setItemIndex(clampState(r.state, r.count, r.code));
        g->resize(TLayout::maxOf(g->width(), g->sizeHint().width()), TLayout::maxOf(55, g->sizeHint().height()));
        break;
      }
      default: break;  // unknown record: its type byte and the byte after it
    }
  }
}

// Protocols come as a letter and a NUL-ended name each, until a NUL letter.
void TFormOnLine::parseProtocols(TSerialStream& s) {
  for (;;) {
    SProtocol p;
    p.letter = s.readChar();
    if (p.letter == '\0') return;
    p.name = s.readText();
    addProtocol(p);
  }
}

void TFormOnLine::addSwitch(const SSwitch& r) {
  TSwitchTab* tab = needSwitchTab();
  auto* g = new TRadioGroupOnline(tab->content);
  g->code = r.code;
  g->setTitle(vx::toQ(r.caption));
  // The third text is added first, so state 0 selects the third text and state 1 the second.
  g->addItem(vx::toQ(r.third));
  g->addItem(vx::toQ(r.second));
  g->setItemIndex(clampState(r.state, 2, r.code));
  const QFontMetrics fm(tab->font());
  const int w = TLayout::maxOf(fm.horizontalAdvance(vx::toQ(r.caption)), fm.horizontalAdvance(vx::toQ(r.second)),
                               fm.horizontalAdvance(vx::toQ(r.third)));
  // The widest text + 20, or more where the radio marks and the title need it.
  g->resize(vx::fittedWidth(g, w + 20), vx::fittedHeight(g, 55));
  g->OnClick = [tab](TRadioGroupOnline* group) { tab->RadioClick(group); };
  tab->groups.push_back(g);
}

void TFormOnLine::addValue(const SValue& r) {
  TValueTab* tab = needValueTab();
  // A reversed range is logged and swapped, so the box shows it low to high.
  unsigned minimum = r.minimum, maximum = r.maximum;
  if (minimum > maximum) {
    kw::logPrint("TFormOnLine: value '%s' has its range the wrong way round\n", r.code.c_str());
    std::swap(minimum, maximum);
  }
  auto* box = new QGroupBox(vx::toQ(r.name), tab->content);
  box->resize(90, 145);
  box->setToolTip(vx::toQ(r.name));
  auto* edit = new TExtraLE(box);
  edit->code = r.code;
  edit->minimum = int(minimum);
  edit->maximum = int(maximum);
  edit->setGeometry(16, 112, 60, edit->sizeHint().height());
  edit->setText(QString::number(r.value));
  std::string caption = std::to_string(minimum) + " - " + std::to_string(maximum);
  if (!r.unit.empty()) caption += " [" + r.unit + "]";
  edit->label = new QLabel(vx::toQ(caption), box);
  edit->placeLabel();
  // A range, unit or name wider than the box widens it.
  box->resize(std::max({box->width(), vx::fittedWidth(box, 90), edit->label->geometry().right() + 9}), box->height());
  // A range of at most 20 steps gets arrows; a wider one gets a slider with ten tick intervals.
  if (maximum - minimum <= 20) {
    auto* ud = new TUpDown(box);
    ud->setGeometry(16, 32, 25, 50);
    ud->setRange(int(minimum), int(maximum));
    // setPosition clamps the reported value into the range.
    ud->setPosition(int(r.value & 0xFFFFu));
    ud->OnChanging = [tab, edit](int value, int direction) { return tab->UpDownChanging(edit, value, direction); };
    edit->upDown = ud;
  } else {
    // A vertical bar with the maximum at the top.
    auto* tb = new QSlider(Qt::Vertical, box);
    tb->setGeometry(16, 16, 25, 70);
    tb->setInvertedAppearance(true);
    tb->setInvertedControls(true);
    tb->setRange(int(minimum), int(maximum));
    // The slider holds maximum + minimum - value: range 0..1000 and value 300 give 700.
    tb->setValue(int(maximum + minimum) - int(r.value));
    tb->setTickPosition(QSlider::TicksBothSides);
    tb->setTickInterval(int(maximum - minimum) / 10);
    QObject::connect(tb, &QSlider::valueChanged, tab, [tab, edit] { tab->TrackBarChange(edit); });
    edit->trackBar = tb;
  }
  // These callbacks are cleared in the destructor; the textChanged connection has the tab as its
  // context, so it ends with the tab.
  edit->OnExit = [tab](TExtraLE* e) { tab->ValueExit(e); };
  edit->OnKeyUp = [tab](TExtraLE* e, int key) { tab->ValueKeyUp(e, key); };
  QObject::connect(edit, &QLineEdit::textChanged, tab, [tab, edit] { tab->ValueChange(edit); });
  tab->boxes.push_back(box);
  tab->edits.push_back(edit);
}

void TFormOnLine::addClock(int year, int month, int day, int hour, int minute, int second) {
  TTimeTab* tab = needTimeTab();
  // The instrument's two-digit year is counted from 2000; a year over 99 or a date that does not
  // exist shows the computer's local time instead.
  vx::TDateTimeFields t{year + 2000, month, day, hour, minute, second};
  if (year > 99 || !vx::isValidDateTime(t)) {
    kw::logPrint("TFormOnLine: the instrument's clock %d-%d-%d %d:%d:%d is no date; the computer's time is shown\n",
                 year, month, day, hour, minute, second);
    t = vx::currentClock().localNow();
  }
  TClockBox c;
  // A one-second timer per clock advances the shown time through VXTimerTimer; it is started only
  // after the clock is stored.
  c.timer = new QTimer(PgCtrl);
  c.timer->setInterval(1000);
  c.box = new QGroupBox("Verdanix Time:", tab->content);
  c.box->resize(330, 110);
  auto* lt = new QLabel("Time:", c.box);
  lt->move(25, 20);
  c.time = new QTimeEdit(c.box);
  c.time->setObjectName("dtpTime");
  c.time->setDisplayFormat("HH:mm:ss");
  c.time->setGeometry(25, 35, TLayout::maxOf(73, c.time->sizeHint().width()), c.time->sizeHint().height());
  c.time->setTime(QTime(t.hour, t.minute, t.second));
  // The pickers start disabled with synchronising off; SendClick frees them.
  c.time->setEnabled(false);
  auto* ld = new QLabel("Date:", c.box);
  ld->move(20, 60);
  c.date = new QDateEdit(c.box);
  c.date->setObjectName("dtpDate");
  c.date->setDisplayFormat("dd.MM.yyyy");
  c.date->setGeometry(20, 75, TLayout::maxOf(90, c.date->sizeHint().width()), c.date->sizeHint().height());
  c.date->setDate(QDate(t.year, t.month, t.day));
  c.date->setEnabled(false);
  c.send = new QPushButton("Send", c.box);
  c.send->move(140, 25);
  c.send->resize(c.send->sizeHint());
  c.sync = new QCheckBox("Synchronize with computer time", c.box);
  c.sync->setGeometry(140, 80, vx::fittedWidth(c.sync, 170), c.sync->sizeHint().height());
  c.sync->setChecked(false);
  // The box's own size, or what its controls need.
  vx::growAround(c.box, 330, 110, 10, 8);
  // Each handler keeps its own copy of the clock's widget pointers.
  const TClockBox clock = c;
  QObject::connect(c.timer, &QTimer::timeout, this, [this, clock] { VXTimerTimer(clock); });
  QObject::connect(c.time, &QTimeEdit::timeChanged, tab, [tab, clock] { tab->PickerChange(clock); });
  QObject::connect(c.date, &QDateEdit::dateChanged, tab, [tab, clock] { tab->PickerChange(clock); });
  QObject::connect(c.send, &QPushButton::clicked, tab, [tab, clock] { tab->SendClick(clock); });
  QObject::connect(c.sync, &QCheckBox::clicked, tab, [tab, clock] { tab->CheckClick(clock); });
  tab->clocks.push_back(c);
  c.timer->start();
}

TRadioGroupOnline* TFormOnLine::newChoice(const SChoice& r) {
  // Choices go on the value tab; the caller adds the items and the selection.
  TValueTab* tab = needValueTab();
  auto* g = new TRadioGroupOnline(tab->content);
  g->setTitle(vx::toQ(r.caption));
  g->setToolTip(vx::toQ(r.caption));
  g->code = r.code;
  const QFontMetrics fm(tab->font());
  g->resize(vx::fittedWidth(g, fm.horizontalAdvance(vx::toQ(r.caption)) + 20), 55);
  g->OnClick = [tab](TRadioGroupOnline* group) { tab->ChoiceClick(group); };
  tab->choices.push_back(g);
  return g;
}

void TFormOnLine::addProtocol(const SProtocol& p) {
  const bool first = protocolTab_ == nullptr;
  TProtocolTab* tab = needProtocolTab();
  // The protocol tab becomes the current page when its first button is made.
  if (first) PgCtrl->setCurrentWidget(tab);
  auto* b = new TButtonOnline(tab->content);
  b->letter = std::string(1, p.letter);
  b->setText(vx::toQ(p.name));
  b->resize(vx::fittedWidth(b, 75), vx::fittedHeight(b, 25));
  QObject::connect(b, &QPushButton::clicked, tab, [tab, b] { tab->ButtonClick(b); });
  tab->buttons.push_back(b);
}

void TFormOnLine::UpdateControls() {
  if (port_ && port_->isOpen()) {
    TSerialStream stream(port_);
    // updating_ keeps every handler from sending while controls are built. The lock is held over
    // both requests and their parsing, and a failed parse is logged while the other request still
    // runs.
    updating_ = true;
    stream.lock();
    kw::logPrint("UpdateControls....\n");
    stream.requestInterface();
    try {
      parseInterface(stream);
    } catch (const std::exception& e) {
      kw::logPrint("Error in DI\n");
      kw::logPrint("%s\n", e.what());
    }
    stream.requestProtocols();
    try {
      parseProtocols(stream);
    } catch (const std::exception& e) {
      kw::logPrint("Error in GP\n");
      kw::logPrint("%s\n", e.what());
    }
    kw::logPrint("UpdateControl...Finish\n");
    stream.unlock();
  }
  // Set again for the case without an open port, so arranging sends nothing either.
  updating_ = true;
  if (switchTab_) switchTab_->arrange();
  if (valueTab_) valueTab_->arrange();
  if (timeTab_) timeTab_->arrange();
  if (protocolTab_) protocolTab_->arrange();
  // updating_ is cleared before fitting, so the resize that fitting causes re-docks through
  // FormResize; docking_ is off while fitting and docking, so the moves they cause are not taken
  // as the user's drag.
  updating_ = false;
  docking_ = false;
  FitToPage();
  Dock();
  docking_ = true;
  show();
  PgCtrl->setFocus();
}

void TFormOnLine::EnableControls(bool enabled) {
  // need... creates any tab not yet made, so afterwards all four tabs exist.
  needSwitchTab()->EnableAll(enabled);
  needValueTab()->EnableAll(enabled);
  needTimeTab()->EnableAll(enabled);
  needProtocolTab()->EnableAll(enabled);
}

void TFormOnLine::SetDockSide(int side) {
  dockSide_ = side;
  Dock();
}

// Aligns the window's right edge with the main window's; side 2 puts its top 20 px below the main
// window's top, and any other side aligns the bottoms.
void TFormOnLine::Dock() {
  QWidget* main = onlineHooks().mainWindow ? onlineHooks().mainWindow() : nullptr;
  if (!main) return;
  const QRect m = main->frameGeometry();
  const QRect me = frameGeometry();
  const int left = m.left() + m.width() - me.width();
  const int top = dockSide_ == 2 ? m.top() + 20 : m.top() + m.height() - me.height();
  // Docked on the main window's screen, whole: a main window that reaches past the screen's
  // edge keeps the online window inside it.
  const QRect room = vx::screenRoomAt(m.center(), main);
  const QMargins allowance = vx::frameAllowance(this);
  // When the frame geometry equals the client size it is treated as having no frame yet, and the
  // frame allowance is added before the window is kept inside the screen's room.
  const QSize outer = me.size() == size() ? me.size().grownBy(allowance) : me.size();
  const QPoint at = room.isEmpty() ? QPoint(left, top) : vx::keptInside(room, outer, QPoint(left, top));
  // Our own move is no drag by the user: it must not flip the side again.
  placing_ = true;
  // docked_ lets WMMove tell this position apart from one the user drags to.
  docked_ = at;
  move(at);
  placing_ = false;
}

// The window is the page box plus 10 px wide, at least as wide as the tab bar needs, and taller by
// 30 px or by the tab bar's height, whichever is more. Example: a box 485 by 140 with a tab bar
// hinted 300 wide and 2 px of frame gives 495 wide; if the screen's room allows only 400, the
// window is 400 wide and the scroll area 390, so the page scrolls.
void TFormOnLine::FitToPage() {
  auto* tab = qobject_cast<TBaseTab*>(PgCtrl->currentWidget());
  if (!tab) return;
  // Wide enough for the whole captions of the tabs, and tall enough for the tab bar, when the
  // page alone would leave them less.
  const QTabBar* bar = PgCtrl->tabBar();
  const int frame = 2 * PgCtrl->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, PgCtrl);
  QSize box = tab->boxSize();
  const int w = std::max(box.width() + 10, bar->sizeHint().width() + frame + 4);
  const int h = std::max(box.height() + 30, box.height() + bar->sizeHint().height() + frame + 2);
  // The page then fills the window's width.
  if (w > box.width() + 10) {
    tab->setBoxSize(w - 10, box.height());
    box = tab->boxSize();
  }
  // A page larger than the screen's room scrolls in a window that fits the room.
  QWidget* main = onlineHooks().mainWindow ? onlineHooks().mainWindow() : nullptr;
  const QRect room = vx::screenRoomAt((main ? main : static_cast<QWidget*>(this))->frameGeometry().center(), this);
  const QSize most = room.isEmpty() ? QSize(w, h) : vx::roomFor(this, room);
  const int fitW = std::max(1, std::min(w, most.width())), fitH = std::max(1, std::min(h, most.height()));
  tab->scrollBox->resize(std::max(1, box.width() - (w - fitW)), std::max(1, box.height() - (h - fitH)));
  resize(fitW, fitH);
}

void TFormOnLine::FormResize() {
  // A resize re-docks, so the window keeps its place at the main window's edge.
  if (!updating_) Dock();
}

void TFormOnLine::PgCtrlChange() {
  if (!updating_) FitToPage();
}

void TFormOnLine::VXTimerTimer(const TClockBox& clock) {
  if (updating_) return;
  // Advances the shown clock by one second, rolling the date over at midnight; signals are
  // blocked, so ticking sends no DSTM.
  const QTime next = clock.time->time().addSecs(1);
  const QSignalBlocker bt(clock.time), bd(clock.date);
  if (next == QTime(0, 0, 0)) clock.date->setDate(clock.date->date().addDays(1));
  clock.time->setTime(next);
}

void TFormOnLine::WMMove() {
  // A move counts as a drag only if the window is active, docking is on, the move is not Dock's
  // own, and it leaves the docked place.
  if (updating_ || !docking_ || placing_ || !isActiveWindow()) return;
  if (frameGeometry().topLeft() == docked_) return;
  QWidget* main = onlineHooks().mainWindow ? onlineHooks().mainWindow() : nullptr;
  if (!main) return;
  const QRect me = frameGeometry();
  // Dragged above the main window's middle, a bottom-docked window moves to side 2; dragged below
  // it, a side-2 window moves to side 1; SetDockSide re-docks at once.
  const int centre = me.top() + me.height() / 2;
  const int mainCentre = main->frameGeometry().top() + main->height() / 2;
  if (dockSide_ == 1 && centre < mainCentre)
    SetDockSide(2);
  else if (dockSide_ == 2 && centre > mainCentre)
    SetDockSide(1);
}

void TFormOnLine::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  WMMove();
}

void TFormOnLine::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FormResize();
}
