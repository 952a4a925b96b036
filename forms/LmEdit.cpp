#include "LmEdit.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "kwUtils.h"
#include "vxBeep.h"

namespace {

constexpr int kEnter = 13;

// Keys that carry no character (arrows, Home, Delete...) go straight to the edit control.
int keyCode(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return kEnter;
  QString text = event->text();
  if (text.isEmpty()) return -1;
  return text.at(0).unicode();
}

template <class T>
T clampTo(T v, T lo, T hi) {
  if (hi < lo) std::swap(lo, hi);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

char decimalSeparator() {
  const std::lconv* lc = std::localeconv();
  return lc && lc->decimal_point && *lc->decimal_point ? *lc->decimal_point : '.';
}

}  // namespace

// ------------------------------------------------------------------ TIntEdit

TIntEdit::TIntEdit(QWidget* owner) : QLineEdit(owner) {
  setMaxLength(32767);
  setText("0");
}

bool TIntEdit::IsValidChar(int c) const {
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return true;
  return c >= 0 && c < 32 && c != kEnter;
}

bool TIntEdit::KeyPress(int& key) {
  if (!IsValidChar(key)) {
    key = 0;
    vx::beep(vx::kBeepExclamation);
    return false;
  }
  return true;
}

void TIntEdit::keyPressEvent(QKeyEvent* event) {
  int key = keyCode(event);
  if (key >= 0 && !KeyPress(key)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

std::optional<int> TIntEdit::parse() const {
  std::string t = text().toStdString();
  const char* b = t.data();
  const char* e = b + t.size();
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

int TIntEdit::clamp(int v) const { return clampTo(v, min_, max_); }

int TIntEdit::GetValue() {
  auto v = parse();
  if (!v) return entryValue_;
  if (!CheckRange) return *v;
  int c = clamp(*v);
  setText(QString::number(c));
  return c;
}

void TIntEdit::SetValue(int v) {
  if (CheckRange) v = clamp(v);
  setText(QString::number(v));
}

void TIntEdit::SetMinValue(int v) {
  min_ = v;
  SetValue(GetValue());
}

void TIntEdit::SetMaxValue(int v) {
  max_ = v;
  SetValue(GetValue());
}

void TIntEdit::focusInEvent(QFocusEvent* event) {
  if (AutoSelect && event->reason() != Qt::MouseFocusReason) selectAll();
  auto v = parse();
  entryValue_ = v ? *v : min_;
  QLineEdit::focusInEvent(event);
}

void TIntEdit::focusOutEvent(QFocusEvent* event) {
  SetValue(GetValue());
  QLineEdit::focusOutEvent(event);
}

// ---------------------------------------------------------------- TFloatEdit

TFloatEdit::TFloatEdit(QWidget* owner) : QLineEdit(owner) {
  setMaxLength(32767);
  setText("0");
}

bool TFloatEdit::IsValidChar(int c) const {
  if (c == '+' || c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == 'e' || c == decimalSeparator())
    return true;
  return c >= 0 && c < 32 && c != kEnter;
}

bool TFloatEdit::KeyPress(int& key) {
  if (key == kEnter) key = 1;
  if (!IsValidChar(key)) {
    key = 0;
    vx::beep(vx::kBeepExclamation);
    return false;
  }
  return true;
}

void TFloatEdit::keyPressEvent(QKeyEvent* event) {
  int key = keyCode(event);
  if (key >= 0) {
    if (!KeyPress(key) || key == 1) {  // Enter arrives as code 1 and types nothing
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

std::optional<double> TFloatEdit::parse() const {
  std::string t = text().toStdString();
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!(c == '+' || c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == 'e' || c == decimalSeparator()))
      return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double TFloatEdit::clamp(double v) const { return clampTo(v, min_, max_); }

double TFloatEdit::GetValue() {
  auto v = parse();
  if (!v) return entryValue_;
  if (!CheckRange) return *v;
  double c = clamp(*v);
  setText(QString::fromStdString(kw::formatGeneral(c)));
  return c;
}

void TFloatEdit::SetValue(double v) {
  if (CheckRange) v = clamp(v);
  setText(QString::fromStdString(kw::formatGeneral(v)));
}

void TFloatEdit::SetMinValue(double v) {
  min_ = v;
  SetValue(GetValue());
}

void TFloatEdit::SetMaxValue(double v) {
  max_ = v;
  SetValue(GetValue());
}

void TFloatEdit::focusInEvent(QFocusEvent* event) {
  if (AutoSelect && event->reason() != Qt::MouseFocusReason) selectAll();
  auto v = parse();
  entryValue_ = v ? *v : min_;
  QLineEdit::focusInEvent(event);
}

void TFloatEdit::focusOutEvent(QFocusEvent* event) {
  SetValue(GetValue());
  QLineEdit::focusOutEvent(event);
}
