#include "gateway/widgets.h"

#include <QAbstractItemView>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace veltrane::gateway {

bool IsControlFocusChange(Qt::FocusReason reason) {
  return reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason;
}

void DropDownBox::showPopup() {
  emit dropDownOpening();
  int widest = 0;
  for (int i = 0; i < count(); ++i) {
    widest = std::max(widest, fontMetrics().horizontalAdvance(itemText(i)));
  }
  // Room for the item's margins and a scroll bar.
  view()->setMinimumWidth(widest + 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 24);
  QComboBox::showPopup();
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
  // The platform's sans serif is wider than the font these sizes were made
  // for: a text that does not fit is drawn condensed, and only cut when even
  // that is too wide (the open list and the tool tip show it whole).
  QFont font = this->font();
  for (int stretch : {QFont::Unstretched, QFont::SemiCondensed, QFont::Condensed}) {
    font.setStretch(stretch);
    if (QFontMetrics(font).horizontalAdvance(opt.currentText) <= field.width()) break;
  }
  painter.setFont(font);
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

LampPanel::LampPanel(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setLineWidth(1);
  setAutoFillBackground(true);
}

void LampPanel::SetColour(const QColor& colour) {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, colour);
  setPalette(pal);
}

QColor LampPanel::Colour() const {
  return palette().color(QPalette::Window);
}

PictureBox::PictureBox(QWidget* parent, const std::uint32_t* pixels, int width, int height)
    : QWidget(parent),
      image_(reinterpret_cast<const uchar*>(pixels), width, height, width * 4,
             QImage::Format_RGB32) {
  setFixedSize(width, height);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::ColumnsChanged(int first, int last) {
  if (first <= last) update(first, 0, last - first + 1, image_.height());
}

void PictureBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.drawImage(event->rect(), image_, event->rect());
}

void PictureBox::mouseMoveEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  emit mouseMoved(p.x(), p.y());
}

QPixmap LogoPicture(int width, int height) {
  // Our own mark: the face of a five-pin DMX connector with a level bar graph
  // rising out of it, in the red of the viewer's bars.
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(width * 0.42, height * 0.58);
  const qreal r = std::min(width, height) * 0.36;
  p.setPen(QPen(QColor(60, 60, 70), 3));
  p.setBrush(QColor(215, 218, 225));
  p.drawEllipse(centre, r, r);
  p.setBrush(QColor(245, 246, 248));
  p.drawEllipse(centre, r * 0.78, r * 0.78);
  // Five pins: three across, two below.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 60, 70));
  const qreal pin = r * 0.11;
  for (const QPointF& d : {QPointF(-0.45, -0.15), QPointF(0, -0.15), QPointF(0.45, -0.15),
                           QPointF(-0.25, 0.3), QPointF(0.25, 0.3)}) {
    p.drawEllipse(centre + QPointF(d.x() * r, d.y() * r), pin, pin);
  }
  // The latch notch at the top.
  p.drawRect(QRectF(centre.x() - r * 0.12, centre.y() - r * 0.98, r * 0.24, r * 0.2));
  // Level bars to the upper right.
  const qreal base = height * 0.42;
  const qreal bar = width * 0.07;
  const qreal levels[] = {0.25, 0.45, 0.7, 0.95};
  for (int i = 0; i < 4; ++i) {
    const qreal h = height * 0.36 * levels[i];
    p.setBrush(QColor(220, 30 + i * 10, 30));
    p.drawRect(QRectF(width * 0.6 + i * bar * 1.35, base - h, bar, h));
  }
  return pixmap;
}

}  // namespace veltrane::gateway
