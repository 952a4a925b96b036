#pragma once
// Sizes of controls placed by hand: a control gets the size its form gives it, or more where
// its text needs more in the font it is shown with, so no caption is cut off.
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

}  // namespace vx
