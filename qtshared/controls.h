// SPDX-License-Identifier: MIT
// The controls and builders both windows share. Their places and sizes are
// fixed in pixels for a narrower font than the platform's sans serif: a text
// too wide for its place is drawn condensed rather than cut or shrunk, so it
// keeps the height of the text around it.
#pragma once

#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <QRect>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace veltrane::qtshared {

// Focus changes that count as the user entering or leaving a control: not a
// drop-down's own list taking the focus, nor another window becoming active.
bool IsControlFocusChange(Qt::FocusReason reason);

// `font` if `text` fits `room` pixels in it; else the same font semi-condensed
// or, failing that, condensed.
QFont CondensedToFit(const QFont& font, const QString& text, int room);

// A drop-down list that tells when its list is about to open (so the list can
// be rebuilt first) and when the focus leaves it. The shown text is drawn
// condensed when it is too wide for the box, and only cut when even that is
// too wide (the open list shows it whole, as wide as its widest item).
class DropDownBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;
  // The font the closed box draws `text` in.
  QFont TextFont(const QString& text) const;

 signals:
  void dropDownOpening();
  void focusLeft();

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

// A one-line edit box that tells when the focus enters and leaves it.
class EditBox : public QLineEdit {
  Q_OBJECT
 public:
  using QLineEdit::QLineEdit;

 signals:
  void focusEntered();
  void focusLeft();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

// A plain-text label with its top-left corner at (x, y), sized to its text.
QLabel* MakeLabel(QWidget* parent, const QString& name, int x, int y, const QString& text);

// A label that would run into the control starting at `right_limit` (in its
// parent) is set condensed.
void FitLabel(QLabel* label, int right_limit);

// A push button at `place` that never acts as a default button.
QPushButton* MakeButton(QWidget* parent, const QString& name, QRect place, const QString& caption);

}  // namespace veltrane::qtshared
