// The few widget kinds the gateway window needs beyond Qt's own: drop-downs
// and edit boxes that report their opening and the focus entering or leaving
// them, the locate lamp and the viewer's picture.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QWidget>
#include <functional>

namespace veltrane::gateway {

// Focus changes that count as the user entering or leaving a control: not
// the drop-down's own list taking the focus, nor another window becoming
// active.
bool IsControlFocusChange(Qt::FocusReason reason);

// A drop-down list that tells when its list is about to open (so the list can
// be rebuilt first) and when the focus leaves it. A text too wide for the box
// is drawn condensed rather than cut; the open list is as wide as its widest
// item.
class DropDownBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;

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
