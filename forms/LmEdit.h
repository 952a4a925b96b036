#pragma once
// Single-line edit controls for numbers: key filter, optional range, normalised text.
#include <QLineEdit>
#include <optional>

class TIntEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit TIntEdit(QWidget* owner = nullptr);

  bool CheckRange = false;
  int MinValue() const { return min_; }
  int MaxValue() const { return max_; }
  void SetMinValue(int v);
  void SetMaxValue(int v);
  int GetValue();
  void SetValue(int v);
  bool AutoSelect = true;

  virtual bool IsValidChar(int c) const;
  // The key handler: false when the key was refused (and the warning sound played).
  bool KeyPress(int& key);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  std::optional<int> parse() const;
  int clamp(int v) const;
  int min_ = 0;
  int max_ = 0;
  int entryValue_ = 0;
};

class TFloatEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit TFloatEdit(QWidget* owner = nullptr);

  bool CheckRange = false;
  double MinValue() const { return min_; }
  double MaxValue() const { return max_; }
  void SetMinValue(double v);
  void SetMaxValue(double v);
  double GetValue();
  void SetValue(double v);
  bool AutoSelect = true;

  virtual bool IsValidChar(int c) const;
  bool KeyPress(int& key);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  std::optional<double> parse() const;
  double clamp(double v) const;
  double min_ = 0;
  double max_ = 0;
  double entryValue_ = 0;
};
