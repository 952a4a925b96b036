#include "vxFit.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QRadioButton>
#include <QStyle>
#include <QWidget>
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

}  // namespace vx
