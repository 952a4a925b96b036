#include "vxFit.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace vx {

int fittedWidth(const QWidget* control, int width) {
  return std::max({width, control->sizeHint().width(), control->minimumSizeHint().width()});
}

int fittedHeight(const QWidget* control, int height) {
  // Captions need their font's height (and a check box its mark); a button its frame round
  // the text; other controls (edits) what they ask for.
  const int text = control->fontMetrics().height();
  if (qobject_cast<const QLabel*>(control)) return std::max(height, text);
  if (qobject_cast<const QCheckBox*>(control) || qobject_cast<const QRadioButton*>(control)) {
    const int mark = control->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, control);
    return std::max({height, text, mark});
  }
  if (qobject_cast<const QAbstractButton*>(control)) return std::max(height, text + 8);
  // A box that lays out its controls in a column: its title and each control's text.
  if (qobject_cast<const QGroupBox*>(control) && control->layout()) {
    const QLayout* layout = control->layout();
    const QMargins m = layout->contentsMargins();
    const QMargins frame = control->contentsMargins();  // the title and the frame
    int need = std::max(text, frame.top()) + frame.bottom() + m.top() + m.bottom();
    int shown = 0;
    for (int i = 0; i < layout->count(); ++i)
      if (const QWidget* w = layout->itemAt(i)->widget(); w && !w->isHidden()) {
        need += fittedHeight(w, 0);
        ++shown;
      }
    if (shown > 1) need += layout->spacing() * (shown - 1);
    return std::max(height, need);
  }
  return std::max(height, control->sizeHint().height());
}

void placeFitted(QWidget* control, int x, int y, int width, int height) {
  control->setGeometry(x, y, fittedWidth(control, width), fittedHeight(control, height));
}

void growAround(QWidget* box, int width, int height, int rightMargin, int bottomMargin) {
  QRect used;
  for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!child->isHidden()) used |= child->geometry();
  const int w = std::max(fittedWidth(box, width), used.isNull() ? 0 : used.right() + 1 + rightMargin);
  const int h = std::max(height, used.isNull() ? 0 : used.bottom() + 1 + bottomMargin);
  box->resize(w, h);
}

QMargins frameAllowance(const QWidget* window) {
  if (const QWindow* handle = window->windowHandle(); handle && window->isVisible()) {
    const QMargins own = handle->frameMargins();
    if (!own.isNull()) return own;
  }
  // Before the window manager has framed the window: a title bar about twice the text's
  // height and borders of a few pixels.
  const QStyle* style = window->style();
  const int title = std::max(style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window),
                             2 * window->fontMetrics().height());
  const int border = std::max(4, style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, window));
  return QMargins(border, title, border, border);
}

QRect screenRoomAt(const QPoint& point, const QWidget* window) {
  const QScreen* screen = QGuiApplication::screenAt(point);
  if (!screen && window) screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QRect screenRoom(const QWidget* window) {
  const QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QPoint keptInside(const QRect& room, const QSize& frame, const QPoint& topLeft) {
  const int x = std::max(room.left(), std::min(topLeft.x(), room.left() + room.width() - frame.width()));
  const int y = std::max(room.top(), std::min(topLeft.y(), room.top() + room.height() - frame.height()));
  return QPoint(x, y);
}

QSize roomFor(const QWidget* window, const QRect& room) {
  const QMargins frame = frameAllowance(window);
  return QSize(room.width() - frame.left() - frame.right(), room.height() - frame.top() - frame.bottom());
}

namespace {

QSize withFrame(const QWidget* window, const QSize& size) {
  const QMargins frame = frameAllowance(window);
  return QSize(size.width() + frame.left() + frame.right(), size.height() + frame.top() + frame.bottom());
}

// The window's size on a screen of that room: its own, or less where the room is smaller, but
// never below its minimum.
QSize fittedSize(const QWidget* window, const QRect& room) {
  return window->size().boundedTo(roomFor(window, room)).expandedTo(window->minimumSize());
}

// Fits the window into the room: first its size, then the place of its frame.
void fitInto(QWidget* window, const QRect& room, const QPoint& frameTopLeft) {
  if (room.isEmpty()) return;
  const QSize size = fittedSize(window, room);
  if (size != window->size()) window->resize(size);
  window->move(keptInside(room, withFrame(window, size), frameTopLeft));
}

}  // namespace

void fitToScreen(QWidget* window) {
  fitInto(window, screenRoomAt(window->frameGeometry().center(), window), window->pos());
}

void centreOn(QWidget* window, const QRect& over) {
  const QRect room = screenRoomAt(over.center(), window);
  // Centred as the window will stand on that screen, shrunk where it must be.
  const QSize outer = withFrame(window, fittedSize(window, room));
  fitInto(window, room, over.center() - QPoint(outer.width() / 2, outer.height() / 2));
}

}  // namespace vx
