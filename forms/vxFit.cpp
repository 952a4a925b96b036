#include "vxFit.h"

#include <QWidget>
#include <algorithm>

namespace vx {

int fittedWidth(const QWidget* control, int width) {
  return std::max({width, control->sizeHint().width(), control->minimumSizeHint().width()});
}

int fittedHeight(const QWidget* control, int height) {
  return std::max({height, control->sizeHint().height(), control->minimumSizeHint().height()});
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

}  // namespace vx
