#pragma once
// Checks that every text a window draws fits the room its control gives it: the window's
// widgets are walked and the width of each text in its own font is compared with the space
// the control leaves it; a control that lies partly outside its parent counts too. The grid
// of a record view is checked through a paint device that records the texts each cell draws
// with the clip they are drawn in (header only: it needs the window library).
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QHeaderView>
#include <QTableView>
#include <QTextDocument>
#include <QTextItem>
#include <QToolButton>
#include <QWidget>
#include <string>
#include <vector>

namespace vxtest {

namespace fit {

inline std::string nameOf(const QWidget* w) {
  QString name = w->objectName();
  if (name.isEmpty()) name = w->metaObject()->className();
  const QWidget* p = w->parentWidget();
  if (p && !p->objectName().isEmpty()) name = p->objectName() + "/" + name;
  return name.toStdString();
}

inline void report(std::vector<std::string>& out, const QWidget* w, const QString& text, int need, int room,
                   const char* what) {
  out.push_back(nameOf(w) + " \"" + text.toStdString() + "\": " + what + " " + std::to_string(need) +
                " > room " + std::to_string(room));
}

// The widest line of a text.
inline int advance(const QFontMetrics& fm, const QString& text) {
  int w = 0;
  for (const QString& line : text.split('\n')) w = std::max(w, fm.horizontalAdvance(line));
  return w;
}

inline int lines(const QString& text) { return static_cast<int>(text.count('\n')) + 1; }

// Checks one text against a room (width and height).
inline void check(std::vector<std::string>& out, const QWidget* w, const QString& text, const QFontMetrics& fm,
                  const QRect& room) {
  if (text.isEmpty()) return;
  const int need = advance(fm, text);
  if (need > room.width()) report(out, w, text, need, room.width(), "width");
  const int high = fm.height() * lines(text);
  if (high > room.height() + 1) report(out, w, text, high, room.height(), "height");
}

inline void checkLabel(std::vector<std::string>& out, const QLabel* label) {
  if (label->text().isEmpty() || label->wordWrap() || Qt::mightBeRichText(label->text())) return;
  QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
  int indent = label->indent();
  if (indent < 0) indent = label->frameWidth() > 0 ? label->fontMetrics().horizontalAdvance('x') / 2 : 0;
  room.setWidth(room.width() - indent);
  check(out, label, label->text(), label->fontMetrics(), room);
}

inline void checkButton(std::vector<std::string>& out, QAbstractButton* button) {
  const QString text = button->text();
  if (text.isEmpty()) return;
  QStyle* style = button->style();
  QStyleOptionButton opt;
  opt.initFrom(button);
  opt.text = text;
  opt.icon = button->icon();
  opt.iconSize = button->iconSize();
  QRect room;
  if (auto* tool = qobject_cast<QToolButton*>(button)) {
    // A tool button with a picture shows only the picture.
    if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull()) return;
    const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, &opt, button);
    room = button->rect().adjusted(margin / 2, 0, -margin / 2, 0);
  } else if (qobject_cast<QCheckBox*>(button)) {
    room = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, button);
  } else if (qobject_cast<QRadioButton*>(button)) {
    room = style->subElementRect(QStyle::SE_RadioButtonContents, &opt, button);
  } else {
    room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
    if (!button->icon().isNull()) room.setWidth(room.width() - button->iconSize().width() - 4);
  }
  room &= button->rect();
  check(out, button, text, button->fontMetrics(), room);
}

inline void checkGroupBox(std::vector<std::string>& out, QGroupBox* box) {
  if (box->title().isEmpty()) return;
  QStyleOptionGroupBox opt;
  opt.initFrom(box);
  opt.text = box->title();
  opt.lineWidth = 1;
  opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  if (box->isCheckable()) opt.subControls |= QStyle::SC_GroupBoxCheckBox;
  opt.textAlignment = box->alignment();
  const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
  // The title is drawn from the label's left edge on; the box's own right edge ends it.
  const int need = std::max(label.width(), box->fontMetrics().horizontalAdvance(box->title()));
  const int room = box->width() - label.left();
  if (need > room) report(out, box, box->title(), need, room, "width");
}

inline void checkTabs(std::vector<std::string>& out, QTabBar* bar) {
  const int space = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
  for (int i = 0; i < bar->count(); ++i) {
    const QRect tab = bar->tabRect(i);
    const QString text = bar->tabText(i);
    const int need = bar->fontMetrics().horizontalAdvance(text) + space;
    if (need > tab.width()) report(out, bar, text, need, tab.width(), "tab width");
    // A tab scrolled out of the bar (behind its scroll arrows) is not seen whole.
    if (tab.left() < 0 || tab.right() >= bar->width())
      report(out, bar, text, tab.right() + 1, bar->width(), "tab outside its bar, right edge");
  }
}

inline void checkLineEdit(std::vector<std::string>& out, QLineEdit* edit) {
  const QString text = edit->displayText();
  if (text.isEmpty()) return;
  QStyleOptionFrame opt;
  opt.initFrom(edit);
  opt.rect = edit->rect();
  opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
  QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit);
  const QMargins m = edit->textMargins();
  room = room.marginsRemoved(m).adjusted(2, 1, -2, -1);  // the edit's own margin round its text
  check(out, edit, text, edit->fontMetrics(), room);
}

inline void checkProgress(std::vector<std::string>& out, QProgressBar* bar) {
  if (!bar->isTextVisible()) return;
  check(out, bar, bar->text(), bar->fontMetrics(), bar->rect().adjusted(2, 0, -2, 0));
}

// A control must lie inside its parent, unless the parent scrolls it (a scroll area's view).
inline void checkInside(std::vector<std::string>& out, QWidget* w) {
  QWidget* parent = w->parentWidget();
  if (!parent || w->isWindow()) return;
  if (qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) &&
      static_cast<QAbstractScrollArea*>(parent->parentWidget())->viewport() == parent)
    return;
  if (w->objectName().startsWith("qt_")) return;
  // A picture may reach past its parent (a centred background); only texts must not.
  if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) return;
  const QRect g = w->geometry();
  const QRect room = parent->rect();
  if (!room.contains(g)) {
    out.push_back(nameOf(w) + ": lies outside its parent (" + std::to_string(g.x()) + "," + std::to_string(g.y()) +
                  " " + std::to_string(g.width()) + "x" + std::to_string(g.height()) + " in " +
                  std::to_string(room.width()) + "x" + std::to_string(room.height()) + ")");
  }
}

}  // namespace fit

// Every text of the window and its visible controls that does not fit, one line each.
inline std::vector<std::string> textMisfits(QWidget* root) {
  if (!root->isVisible()) root->show();
  QApplication::processEvents();
  std::vector<std::string> out;
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(root);
  for (QWidget* w : all) {
    if (w != root && (!w->isVisibleTo(root) || w->isWindow())) continue;
    if (w != root) fit::checkInside(out, w);
    if (auto* label = qobject_cast<QLabel*>(w)) fit::checkLabel(out, label);
    else if (auto* button = qobject_cast<QAbstractButton*>(w)) fit::checkButton(out, button);
    else if (auto* box = qobject_cast<QGroupBox*>(w)) fit::checkGroupBox(out, box);
    else if (auto* bar = qobject_cast<QTabBar*>(w)) fit::checkTabs(out, bar);
    else if (auto* edit = qobject_cast<QLineEdit*>(w)) fit::checkLineEdit(out, edit);
    else if (auto* progress = qobject_cast<QProgressBar*>(w)) fit::checkProgress(out, progress);
  }
  return out;
}

// A paint device that keeps every text painted on it with the clip it was painted in.
class TextRecorder : public QPaintDevice {
public:
  struct Text {
    QString text;
    QRectF box;   // where the text's advance lies, in device pixels
    QRectF clip;  // the painter's clip then (empty: none)
  };

  // Takes the metrics (resolution) of the widget the texts are meant for.
  explicit TextRecorder(const QWidget* like, QSize size = QSize(4000, 4000))
      : like_(like), size_(size), engine_(this) {}
  ~TextRecorder() override = default;
  QPaintEngine* paintEngine() const override { return &engine_; }
  std::vector<Text> texts;

protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return size_.width();
      case PdmHeight: return size_.height();
      case PdmWidthMM: return size_.width() * 254 / 960;
      case PdmHeightMM: return size_.height() * 254 / 960;
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX: case PdmPhysicalDpiX: return like_->logicalDpiX();
      case PdmDpiY: case PdmPhysicalDpiY: return like_->logicalDpiY();
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
    }
    return 0;
  }

private:
  class Engine : public QPaintEngine {
  public:
    explicit Engine(TextRecorder* device) : QPaintEngine(QPaintEngine::AllFeatures), device_(device) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawTextItem(const QPointF& p, const QTextItem& item) override {
      QPainter* pt = painter();
      const QTransform t = pt->transform();
      const QRectF box(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent());
      QRectF clip;
      if (pt->hasClipping()) clip = t.mapRect(pt->clipBoundingRect());
      device_->texts.push_back({item.text(), t.mapRect(box), clip});
    }
    Type type() const override { return QPaintEngine::User; }

  private:
    TextRecorder* device_;
  };

  const QWidget* like_;
  QSize size_;
  mutable Engine engine_;
};

// The texts of a painting that reach past the clip they are drawn in, or that were cut
// short (the " . . . " an item draws when its cell has no room left).
inline std::vector<std::string> clippedTexts(const std::vector<TextRecorder::Text>& texts, const std::string& where) {
  std::vector<std::string> out;
  for (const TextRecorder::Text& t : texts) {
    const bool more = t.text.trimmed() == ". . .";
    if (more) {
      out.push_back(where + ": cut short (\" . . . \" drawn)");
      continue;
    }
    if (t.clip.isEmpty()) continue;
    // Half a pixel for the rounding of the text's position.
    if (t.box.left() < t.clip.left() - 0.5 || t.box.right() > t.clip.right() + 0.5)
      out.push_back(where + " \"" + t.text.toStdString() + "\": " + std::to_string(t.box.width()) +
                    " wide from " + std::to_string(t.box.left()) + ", room " + std::to_string(t.clip.left()) + ".." +
                    std::to_string(t.clip.right()));
    else if (t.box.top() < t.clip.top() - 1 || t.box.bottom() > t.clip.bottom() + 1)
      out.push_back(where + " \"" + t.text.toStdString() + "\": " + std::to_string(t.box.height()) +
                    " high from " + std::to_string(t.box.top()) + ", room " + std::to_string(t.clip.top()) + ".." +
                    std::to_string(t.clip.bottom()));
  }
  return out;
}

// What a painting of a cell of the given size draws that does not fit it; the painter has
// the widget's font, as a paint event on the widget would give it.
template <class Paint>
std::vector<std::string> paintedMisfits(const QWidget* like, QSize cell, Paint&& paint, const std::string& where) {
  TextRecorder device(like, cell + QSize(8, 8));
  QPainter painter(&device);
  painter.setFont(like->font());
  paint(&painter, QRect(QPoint(0, 0), cell));
  painter.end();
  return clippedTexts(device.texts, where);
}

// The texts of a table view's cells (its delegate paints them) that do not fit their cells,
// in all columns or in the columns first to last.
inline std::vector<std::string> cellMisfits(QTableView* grid, int first = 0, int last = -1) {
  std::vector<std::string> out;
  QAbstractItemModel* model = grid->model();
  QWidget* viewport = grid->viewport();
  if (last < 0 || last >= model->columnCount()) last = model->columnCount() - 1;
  for (int c = first; c <= last; ++c)
    for (int r = 0; r < model->rowCount(); ++r) {
      auto paint = [&](QPainter* painter, const QRect& rect) {
        QStyleOptionViewItem option;
        option.initFrom(viewport);
        option.rect = rect;
        grid->itemDelegate()->paint(painter, option, model->index(r, c));
      };
      const auto bad = paintedMisfits(viewport, QSize(grid->columnWidth(c), grid->rowHeight(r)), paint,
                                      "cell " + std::to_string(c) + "," + std::to_string(r));
      out.insert(out.end(), bad.begin(), bad.end());
    }
  return out;
}

// What a widget draws when it is painted (its paint event, its children) that does not fit
// the clips it is drawn in.
inline std::vector<std::string> renderedMisfits(QWidget* widget, const std::string& where) {
  TextRecorder device(widget, widget->size() + QSize(8, 8));
  widget->render(&device, QPoint(), QRegion(), QWidget::DrawChildren);
  return clippedTexts(device.texts, where);
}

// A table's cells and its row header (as painted) with texts that do not fit.
inline std::vector<std::string> tableMisfits(QTableView* grid) {
  std::vector<std::string> out = cellMisfits(grid);
  const auto header = renderedMisfits(grid->verticalHeader()->viewport(), "row header");
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// The texts wider than their room, joined for a failure message.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  " + l;
  return s;
}

// The application's font made larger for a while (texts at 125% of their size, as a user
// with larger desktop fonts sees them), the old one put back after.
class ScaledFont {
public:
  explicit ScaledFont(double factor) : old_(QApplication::font()) {
    QFont f = old_;
    if (f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * factor);
    else f.setPixelSize(static_cast<int>(f.pixelSize() * factor + 0.5));
    QApplication::setFont(f);
  }
  ~ScaledFont() { QApplication::setFont(old_); }
  ScaledFont(const ScaledFont&) = delete;
  ScaledFont& operator=(const ScaledFont&) = delete;

private:
  QFont old_;
};

}  // namespace vxtest
