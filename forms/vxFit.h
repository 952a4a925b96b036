#pragma once
// Sizes of controls placed by hand: a control gets the size its form gives it, or more where
// its text needs more in the font it is shown with, so no caption is cut off.
#include <QMargins>
#include <QRect>

class QWidget;

namespace vx {

// The width and height the control needs for its text, at least the given ones.
int fittedWidth(const QWidget* control, int width);
int fittedHeight(const QWidget* control, int height);
// Places the control at (x, y) with at least the given size and what its text needs.
void placeFitted(QWidget* control, int x, int y, int width, int height);
// Grows a box (a group box, a panel) so that its visible children lie inside it with the
// given margins on the right and at the bottom; it keeps at least its given size.
void growAround(QWidget* box, int width, int height, int rightMargin, int bottomMargin);

// Windows on the screen. A window opens within the room its screen leaves for windows (the
// screen less its panels): shrunk to fit where it is larger, never below its minimum size.
//
// The frame the window manager puts round a window: its own once the window has one, else an
// allowance for a title bar and borders.
QMargins frameAllowance(const QWidget* window);
// The screen's room for windows, frames included, of the screen the point lies on (of the
// window's own screen without a point).
QRect screenRoom(const QWidget* window);
QRect screenRoomAt(const QPoint& point, const QWidget* window);
// Where a frame of the given size at the given place goes to lie inside the room (its
// top-left corner within the room where it is larger).
QPoint keptInside(const QRect& room, const QSize& frame, const QPoint& topLeft);
// The largest size of a window that lets its frame fit in the room.
QSize roomFor(const QWidget* window, const QRect& room);
// Shrinks a top-level window to its screen's room and moves it so that its frame lies inside.
void fitToScreen(QWidget* window);
// Centres a top-level window on a rectangle of the screen (its owner's frame, the screen's
// room), then fits it to the screen the rectangle lies on.
void centreOn(QWidget* window, const QRect& over);

}  // namespace vx
