/*
 * Number edit controls that filter keys, parse their text and write it back in normal form.
 * keyPressEvent asks the subclass's IsValidChar through KeyPress, and a refused key beeps and
 * types nothing. GetValue parses with the subclass's parse, clamps to the range when CheckRange is
 * on, and writes the result back with format. focusInEvent stores the value to fall back on when
 * the text is no number, and focusOutEvent normalises the text. TIntEdit takes a sign and digits;
 * TFloatEdit also takes an exponent and the C locale's decimal separator, and turns Enter into
 * code 1.
 */
#include "LmEdit.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/kwUtils.h"
#include "vxBeep.h"

namespace {

// The carriage return code; keyCode reports both Return and Enter with it.
constexpr int kEnter = 13;

// Keys that carry no character (arrows, Home, Delete...) go straight to the edit control.
int keyCode(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return kEnter;
  QString text = event->text();
  if (text.isEmpty()) return -1;
  return text.at(0).unicode();
}

char decimalSeparator() {
  const std::lconv* lc = std::localeconv();
  // Falls back to '.' when the C locale gives no separator or an empty one.
  return lc && lc->decimal_point && *lc->decimal_point ? *lc->decimal_point : '.';
}

// Codes 0 to 31 pass every filter as editing keys, but Enter does not: TIntEdit refuses it with a
// beep, while TFloatEdit first turns it into 1, which passes and then types nothing.
bool isControlKey(int c) { return c >= 0 && c < 32 && c != kEnter; }

}  // namespace

// ------------------------------------------------------------------ shared part

template <class T>
TNumberEdit<T>::TNumberEdit(QWidget* owner) : QLineEdit(owner) {
  setMaxLength(32767);
  setText("0");
}

template <class T>
bool TNumberEdit<T>::KeyPress(int& key) {
  if (!IsValidChar(key)) {
    key = 0;
    vx::beep(vx::kBeepExclamation);
    return false;
  }
  return true;
}

template <class T>
void TNumberEdit<T>::keyPressEvent(QKeyEvent* event) {
  int key = keyCode(event);
  const int pressed = key;
  if (key >= 0 && (!KeyPress(key) || (pressed == kEnter && key == 1))) {  // Enter turned into 1 types nothing
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

template <class T>
T TNumberEdit<T>::clamp(T v) const {
  T lo = min_, hi = max_;
  // A reversed range is used swapped: min 10 and max 0 clamp to 0..10.
  if (hi < lo) std::swap(lo, hi);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

template <class T>
T TNumberEdit<T>::GetValue() {
  std::optional<T> v = parse();
  // Text that is no number is left as it is, and the value held at focus-in is returned.
  if (!v) return entryValue_;
  if (!CheckRange) return *v;
  T c = clamp(*v);
  // Example: range 0..100 and text 150 give 100, and the text becomes 100.
  setText(format(c));
  return c;
}

template <class T>
void TNumberEdit<T>::SetValue(T v) {
  if (CheckRange) v = clamp(v);
  setText(format(v));
}

template <class T>
void TNumberEdit<T>::SetMinValue(T v) {
  min_ = v;
  // Reading and writing back puts the current value in the new range when CheckRange is on, and
  // replaces text that is no number with the focus-in value.
  SetValue(GetValue());
}

template <class T>
void TNumberEdit<T>::SetMaxValue(T v) {
  max_ = v;
  SetValue(GetValue());
}

template <class T>
void TNumberEdit<T>::focusInEvent(QFocusEvent* event) {
  if (AutoSelect && event->reason() != Qt::MouseFocusReason) selectAll();
  std::optional<T> v = parse();
  // Unparsable text at focus-in makes the minimum the fallback value.
  entryValue_ = v ? *v : min_;
  QLineEdit::focusInEvent(event);
}

template <class T>
void TNumberEdit<T>::focusOutEvent(QFocusEvent* event) {
  SetValue(GetValue());
  QLineEdit::focusOutEvent(event);
}

template class TNumberEdit<int>;
template class TNumberEdit<double>;

// ------------------------------------------------------------------ TIntEdit

bool TIntEdit::IsValidChar(int c) const {
  return c == '+' || c == '-' || (c >= '0' && c <= '9') || isControlKey(c);
}

std::optional<int> TIntEdit::parse() const {
  std::string t = text().toStdString();
  const char* b = t.data();
  const char* e = b + t.size();
  // from_chars takes no leading '+', so one is skipped; "+" alone leaves nothing and fails.
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Out-of-range numbers, trailing characters and empty text all fail, e.g. "12a".
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

QString TIntEdit::format(int v) const { return QString::number(v); }

// ---------------------------------------------------------------- TFloatEdit

bool TFloatEdit::IsValidChar(int c) const {
  return c == '+' || c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == 'e' ||
         c == decimalSeparator() || isControlKey(c);
}

bool TFloatEdit::KeyPress(int& key) {
  if (key == kEnter) key = 1;
  return TNumberEdit<double>::KeyPress(key);
}

std::optional<double> TFloatEdit::parse() const {
  std::string t = text().toStdString();
  if (t.empty()) return std::nullopt;
  // Checking every character first keeps strtod from taking words such as inf or nan, hexadecimal
  // forms or spaces.
  for (char c : t)
    if (!(c == '+' || c == '-' || (c >= '0' && c <= '9') || c == 'E' || c == 'e' || c == decimalSeparator()))
      return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // A partial parse fails, and so does an overflow such as 1e999.
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

QString TFloatEdit::format(double v) const { return QString::fromStdString(kw::formatGeneral(v)); }
