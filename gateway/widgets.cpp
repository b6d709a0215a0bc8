// SPDX-License-Identifier: MIT
#include "gateway/widgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace veltrane::gateway {

// Draws the window's custom pieces: a lamp panel coloured through its palette, a picture widget
// painting from a caller's pixel buffer, and a logo painted into a pixmap. The lamp's colour lives
// only in the palette, where setter and getter both reach it. Whoever writes the pixel buffer then
// calls ColumnsChanged, which schedules a paint that reads the buffer as it stands by then;
// pointer moves leave as a signal.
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

// The image only wraps the pixels, so the buffer must outlive this widget and keep its address. A
// row is width * 4 bytes, 2048 for 512 pixels.
PictureBox::PictureBox(QWidget* parent, const std::uint32_t* pixels, int width, int height)
    : QWidget(parent),
      image_(reinterpret_cast<const uchar*>(pixels), width, height, width * 4,
             QImage::Format_RGB32) {
  setFixedSize(width, height);
  // Without tracking, Qt reports moves only while a button is held.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureBox::ColumnsChanged(int first, int last) {
  // Both ends count: columns 10 to 12 give a width of 3. A pass that drew nothing has first 512
  // and last -1 and schedules no paint.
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
  // A new pixmap's content is undefined until filled.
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
