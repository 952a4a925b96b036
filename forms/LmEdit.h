#pragma once
// Single-line edit controls for numbers: key filter, optional range, normalised text.
#include <QLineEdit>
#include <optional>

class QFocusEvent;
class QKeyEvent;

// What the integer and the floating-point edit share; T is the number type.
template <class T>
class TNumberEdit : public QLineEdit {
public:
  explicit TNumberEdit(QWidget* owner);

  bool CheckRange = false;
  bool AutoSelect = true;
  T MinValue() const { return min_; }
  T MaxValue() const { return max_; }
  void SetMinValue(T v);
  void SetMaxValue(T v);
  // The text as a number: clamped and written back with the range check on; the value the
  // control held when it got the focus when the text is no number.
  T GetValue();
  void SetValue(T v);

  virtual bool IsValidChar(int c) const = 0;
  // The key handler: false when the key was refused (and the warning sound played).
  virtual bool KeyPress(int& key);

protected:
  virtual std::optional<T> parse() const = 0;
  virtual QString format(T v) const = 0;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  T clamp(T v) const;
  T min_{};
  T max_{};
  T entryValue_{};
};

class TIntEdit : public TNumberEdit<int> {
  Q_OBJECT
public:
  explicit TIntEdit(QWidget* owner = nullptr) : TNumberEdit<int>(owner) {}
  bool IsValidChar(int c) const override;

protected:
  std::optional<int> parse() const override;
  QString format(int v) const override;
};

class TFloatEdit : public TNumberEdit<double> {
  Q_OBJECT
public:
  explicit TFloatEdit(QWidget* owner = nullptr) : TNumberEdit<double>(owner) {}
  bool IsValidChar(int c) const override;
  // Enter reaches the control as code 1 and types nothing.
  bool KeyPress(int& key) override;

protected:
  std::optional<double> parse() const override;
  QString format(double v) const override;
};
