// SPDX-License-Identifier: MIT
#include "qtshared/controls.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>

namespace veltrane::qtshared {

// Fits control texts into fixed pixel widths, builds labels and buttons, and turns raw focus
// events into signals. Painting, TextFont and FitLabel all go through CondensedToFit, so they
// choose the font by the same measurement. Both box classes let the Qt base class handle a focus
// event first, then emit their signal unless the reason is a popup or a window activation.
bool IsControlFocusChange(Qt::FocusReason reason) {
  return reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason;
}

QFont CondensedToFit(const QFont& font, const QString& text, int room) {
  if (QFontMetrics(font).horizontalAdvance(text) <= room) return font;
  QFont condensed = font;
  for (int stretch : {QFont::SemiCondensed, QFont::Condensed}) {
    condensed.setStretch(stretch);
    // When neither stretch fits, the loop ends with the condensed font set, so the result may
    // still be wider than `room` and the caller has to cut the text.
    if (QFontMetrics(condensed).horizontalAdvance(text) <= room) break;
  }
  return condensed;
}

void DropDownBox::showPopup() {
  // Emitted before the items are measured, so a directly connected slot can rebuild the list and
  // the width below counts the new items.
  emit dropDownOpening();
  int widest = 0;
  for (int i = 0; i < count(); ++i) {
    widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
  }
  // Room for the item's margins and a scroll bar.
  view()->setMinimumWidth(widest + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 24);
  QComboBox::showPopup();
}

QFont DropDownBox::TextFont(const QString& text) const {
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  return CondensedToFit(font(), text, field.width());
}

void DropDownBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  if (IsControlFocusChange(event->reason())) emit focusLeft();
}

void DropDownBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  const QFont font = CondensedToFit(this->font(), opt.currentText, field.width());
  painter.setFont(font);
  // Eliding measures with the font chosen above, so dots appear only when condensing was not
  // enough. Only the local style option changes; the item keeps its whole text.
  opt.currentText = QFontMetrics(font).elidedText(opt.currentText, Qt::ElideRight, field.width());
  painter.drawControl(QStyle::CE_ComboBoxLabel, opt);
}

void EditBox::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  if (IsControlFocusChange(event->reason())) emit focusEntered();
}

void EditBox::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  if (IsControlFocusChange(event->reason())) emit focusLeft();
}

QLabel* MakeLabel(QWidget* parent, const QString& name, int x, int y, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->move(x, y);
  label->adjustSize();
  return label;
}

void FitLabel(QLabel* label, int right_limit) {
  // Three pixels stay free before the neighbour: x 10 and a limit of 100 leave 87.
  const int room = right_limit - label->x() - 3;
  label->setFont(CondensedToFit(label->font(), label->text(), room));
  label->adjustSize();
}

QPushButton* MakeButton(QWidget* parent, const QString& name, QRect place, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setGeometry(place);
  button->setAutoDefault(false);
  return button;
}

}  // namespace veltrane::qtshared
