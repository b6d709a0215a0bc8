// SPDX-License-Identifier: MIT
// The few widget kinds the gateway window needs beyond Qt's own and the
// shared controls: the locate lamp, the viewer's picture and the logo.
#pragma once

#include <QFrame>
#include <QWidget>

#include "qtshared/controls.h"

namespace veltrane::gateway {

// The drop-downs and edit boxes are the shared ones (qtshared/controls.h).
using qtshared::DropDownBox;
using qtshared::EditBox;

// The locate lamp: a small raised panel showing one colour.
class LampPanel : public QFrame {
  Q_OBJECT
 public:
  explicit LampPanel(QWidget* parent);
  void SetColour(const QColor& colour);
  QColor Colour() const;
};

// The viewer's bar graph: shows a 512 x 140 pixel buffer at 1:1 and reports
// the pointer's position in image pixels.
class PictureBox : public QWidget {
  Q_OBJECT
 public:
  PictureBox(QWidget* parent, const std::uint32_t* pixels, int width, int height);
  // Repaint columns first..last after the buffer changed there.
  void ColumnsChanged(int first, int last);
  QImage Image() const { return image_; }

 signals:
  void mouseMoved(int x, int y);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  QImage image_;  // wraps the buffer, no copy
};

// The two words and the picture of the logo.
QPixmap LogoPicture(int width, int height);

}  // namespace veltrane::gateway
