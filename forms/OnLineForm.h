#pragma once
// The online control window of instruments that describe their own settings: it asks the
// instrument for its description ("DI") and its measuring protocols ("GP"), builds tabs of
// switches, values, clocks and protocol buttons from the answers and sends every change the
// user makes straight back to the instrument.
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "link/kwSerial.h"
#include "link/kwVxDevice.h"
#include "vxOnlineControls.h"

class QButtonGroup;
class QCheckBox;
class QDateEdit;
class QLabel;
class QScrollArea;
class QSlider;
class QTabWidget;
class QTimeEdit;
class QTimer;
class QToolButton;
class TFormOnLine;

// Places the equally sized controls of one tab in a near-square grid (kind 0) or a single
// column (kind 1) and computes the tab's size.
class TLayout {
public:
  static void grid(int cellWidth, int cells, int& cols, int& rows);
  static void size(int kind, int cellWidth, int cellHeight, int cells, int& width, int& height);
  // The next cell; the positions are computed on the first call and reused after it.
  void position(int kind, int cellWidth, int cellHeight, int cells, int& left, int& top);
  static int maxOf(int a, int b) { return a > b ? a : b; }
  static int maxOf(int a, int b, int c) { return maxOf(maxOf(a, b), c); }

private:
  std::vector<int> columns_;
  std::vector<int> rows_;
  size_t col_ = 0;
  size_t row_ = 0;
};

// A radio group that carries the instrument's code of a switch or a choice.
class TRadioGroupOnline : public QGroupBox {
  Q_OBJECT
public:
  explicit TRadioGroupOnline(QWidget* parent = nullptr);
  std::string code;
  void addItem(const QString& text);
  int count() const { return int(buttons_.size()); }
  QString item(int i) const;
  int ItemIndex() const { return index_; }
  // Selects an item (-1: none) without a click.
  void setItemIndex(int index);
  // The user clicked an item (the index is already set).
  std::function<void(TRadioGroupOnline*)> OnClick;
  // The radio button of an item (tests click it).
  QWidget* button(int i) const;

private:
  QButtonGroup* group_;
  std::vector<QWidget*> buttons_;
  int index_ = -1;
};

// An up-down pair of arrows with a position between a minimum and a maximum.
class TUpDown : public QWidget {
  Q_OBJECT
public:
  explicit TUpDown(QWidget* parent = nullptr);
  void setRange(int minimum, int maximum);
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  void setPosition(int position);
  // Asked before a step (new value, +1 up or -1 down); false refuses it.
  std::function<bool(int newValue, int direction)> OnChanging;
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }
  void step(int direction);

private:
  QToolButton* up_;
  QToolButton* down_;
  int min_ = 0, max_ = 100, position_ = 0;
};

// A labeled edit that holds its value code and its up-down or its track bar.
class TExtraLE : public QLineEdit {
  Q_OBJECT
public:
  explicit TExtraLE(QWidget* parent = nullptr);
  std::string code;
  QLabel* label = nullptr;
  TUpDown* upDown = nullptr;
  QSlider* trackBar = nullptr;
  int minimum = 0, maximum = 0;
  std::function<void(TExtraLE*)> OnExit;
  std::function<void(TExtraLE*, int key)> OnKeyUp;
  void placeLabel();

protected:
  void focusOutEvent(QFocusEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
};

// A protocol button with its protocol letter.
class TButtonOnline : public QPushButton {
  Q_OBJECT
public:
  explicit TButtonOnline(QWidget* parent = nullptr) : QPushButton(parent) {}
  std::string letter;
};

// Records of the description answer.
struct SSwitch {
  int state = 0;
  std::string code, caption, second, third;
};
struct SValue {
  unsigned value = 0, minimum = 0, maximum = 0;
  std::string code, name, unit;
};
struct SChoice {
  int state = 0;
  std::string code, caption;
  int count = 0;
};
struct SProtocol {
  char letter = 0;
  std::string name;
};

// The port's operations as a stream of bytes, for one exchange.
// An answer of the instrument, read through the link's reader. An answer has one bound: the
// reply time-out plus the line time of the longest answer (`kMaxAnswer` bytes), from its first
// read on; bytes that come do not start it again. It must begin within the reply time-out.
class TSerialStream {
public:
  explicit TSerialStream(verdanix::TSerial* port) : port_(port) {}
  virtual ~TSerialStream() = default;
  // The bytes that can be taken at once (-1 on a closed or lost port).
  virtual int available();
  // One byte. Throws when none comes within the answer's bound, when the port is lost and
  // when the answer grows past `kMaxAnswer` bytes.
  virtual char readChar();
  virtual void lock();
  virtual void unlock();
  virtual void requestInterface();
  virtual void requestProtocols();
  std::string readText();
  // The count of bytes that went out; -1 on a closed or lost port.
  int send(const void* bytes, int count);
  int send(const std::string& bytes) { return send(bytes.data(), int(bytes.size())); }

  static constexpr int kMaxAnswer = 64 * 1024;

private:
  verdanix::TSerial* port_;
  int read_ = 0;  // bytes of the current answer
  std::string ahead_;  // bytes read from the port and not yet taken, from `next_` on
  size_t next_ = 0;
  long long beginUs_ = 0;  // when the current answer must have begun (0: not started)
  long long endUs_ = 0;    // and the end of its bound
  void request(const char* what);
  // Reads what the port has (at least a byte) into `ahead_`; throws as `readChar`.
  void readAhead();
};

class TBaseTab : public QWidget {
  Q_OBJECT
public:
  TBaseTab(TFormOnLine* form, const QString& caption);
  virtual void EnableAll(bool enabled);
  QScrollArea* scrollBox;
  QWidget* content;  // parents the tab's controls
  // Gives the scroll box its size and the content the room its controls need.
  void setBoxSize(int width, int height);
  // The size the page asks for: its controls without scrolling.
  QSize boxSize() const { return boxSize_; }

protected:
  TFormOnLine* form_;

private:
  QSize boxSize_;
};

class TSwitchTab : public TBaseTab {
  Q_OBJECT
public:
  explicit TSwitchTab(TFormOnLine* form) : TBaseTab(form, "Switches") {}
  std::vector<TRadioGroupOnline*> groups;
  void RadioClick(TRadioGroupOnline* group);
  void arrange();
};

class TValueTab : public TBaseTab {
  Q_OBJECT
public:
  explicit TValueTab(TFormOnLine* form) : TBaseTab(form, "Values") {}
  std::vector<QGroupBox*> boxes;
  std::vector<TRadioGroupOnline*> choices;
  std::vector<TExtraLE*> edits;
  void ChoiceClick(TRadioGroupOnline* group);
  void TrackBarChange(TExtraLE* edit);
  bool UpDownChanging(TExtraLE* edit, int newValue, int direction);
  void ValueExit(TExtraLE* edit);
  void ValueKeyUp(TExtraLE* edit, int key);
  void ValueChange(TExtraLE* edit);
  void arrange();

private:
  bool inTrack_ = false, inUpDown_ = false, inExit_ = false, inChange_ = false;
};

// One clock of the time tab.
struct TClockBox {
  QGroupBox* box = nullptr;
  QTimer* timer = nullptr;
  QTimeEdit* time = nullptr;
  QDateEdit* date = nullptr;
  QPushButton* send = nullptr;
  QCheckBox* sync = nullptr;
};

class TTimeTab : public TBaseTab {
  Q_OBJECT
public:
  explicit TTimeTab(TFormOnLine* form) : TBaseTab(form, "Time") {}
  std::vector<TClockBox> clocks;
  void EnableAll(bool enabled) override;
  void CheckClick(const TClockBox& clock);
  void PickerChange(const TClockBox& clock);
  void SendClick(const TClockBox& clock);
  void arrange();
};

class TProtocolTab : public TBaseTab {
  Q_OBJECT
public:
  explicit TProtocolTab(TFormOnLine* form) : TBaseTab(form, "Protocols") {}
  std::vector<TButtonOnline*> buttons;
  void ButtonClick(TButtonOnline* button);
  void arrange();
};

class TFormOnLine : public QWidget, public verdanix::TOnlineWindow, public TOnlineControls {
  Q_OBJECT
public:
  explicit TFormOnLine(QWidget* owner = nullptr);
  ~TFormOnLine() override;

  void SetSerial(verdanix::TSerial* port) { port_ = port; }
  void SetDockSide(int side);
  int dockSide() const { return dockSide_; }
  void UpdateControls();
  void EnableControls(bool enabled) override;
  void Dock() override;
  void FitToPage();
  void FormResize();
  void PgCtrlChange();
  void VXTimerTimer(const TClockBox& clock);
  // True while the program builds the window or the window closes: the controls' handlers
  // then do nothing.
  bool updating() const { return updating_ || closing_; }

  QTabWidget* PgCtrl;
  TSwitchTab* switchTab() const { return switchTab_; }
  TValueTab* valueTab() const { return valueTab_; }
  TTimeTab* timeTab() const { return timeTab_; }
  TProtocolTab* protocolTab() const { return protocolTab_; }

  // Sends one command with its zero byte (nothing on a closed port); a command that does not
  // go out whole (the line was lost) is logged.
  void sendCommand(const std::string& command);

  // The description and the protocol list, read from the stream.
  void parseInterface(TSerialStream& stream);
  void parseProtocols(TSerialStream& stream);
  void addSwitch(const SSwitch& s);
  void addValue(const SValue& v);
  void addClock(int year, int month, int day, int hour, int minute, int second);
  TRadioGroupOnline* newChoice(const SChoice& c);
  void addProtocol(const SProtocol& p);

protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  verdanix::TSerial* port_ = nullptr;
  TSwitchTab* switchTab_ = nullptr;
  TValueTab* valueTab_ = nullptr;
  TTimeTab* timeTab_ = nullptr;
  TProtocolTab* protocolTab_ = nullptr;
  bool updating_ = false;
  bool closing_ = false;
  bool docking_ = false;
  int dockSide_ = 1;
  bool placing_ = false;  // our own move while docking
  QPoint docked_{-100000, -100000};  // where the last docking put the window

  TSwitchTab* needSwitchTab();
  TValueTab* needValueTab();
  TTimeTab* needTimeTab();
  TProtocolTab* needProtocolTab();
  void WMMove();
};

// The date-time text of the clock command: "yymmddhhnnss".
std::string clockCommandText(int year, int month, int day, int hour, int minute, int second);
