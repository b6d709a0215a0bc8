// SPDX-License-Identifier: MIT
#include "gateway/window_layout.h"

#include <QWidget>

#include "config/node_config.h"
#include "gateway/viewer.h"
#include "gateway/window_form.h"
#include "ports/interface_modes.h"
#include "qtshared/window.h"

namespace veltrane::gateway {
namespace {

using qtshared::FitLabel;
using qtshared::MakeButton;
using qtshared::MakeLabel;

// Builds the gateway window's widgets at fixed pixel positions, with no Qt layouts, and returns
// pointers to them in one struct. Small helpers create a widget under a parent, name it and place
// it; BuildWindowControls uses them group by group, then sets the tab order once the widgets it
// chains exist. No signals are connected here, and the first texts and positions stand until the
// caller changes them. SetLabelText serves later updates of the labels.
constexpr int kDropDownHeight = 21;
// Rows are 24 pixels apart, which leaves 3 between boxes 21 high; each label sits 4 lower than its
// box, to line up with the text inside.
constexpr int kRowTopBox[] = {40, 64, 88, 112};    // drop-downs of ports 1..4
constexpr int kRowTopLabel[] = {44, 68, 92, 116};  // labels of ports 1..4
constexpr const char* kHexItems[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                                     "8", "9", "A", "B", "C", "D", "E", "F"};

DropDownBox* DropDown(QWidget* parent, const QString& name, int x, int y, int w) {
  // The parent owns the box and deletes it with itself, so the returned pointer must not be
  // deleted separately.
  auto* box = new DropDownBox(parent);
  box->setObjectName(name);
  box->setGeometry(x, y, w, kDropDownHeight);
  return box;
}

DropDownBox* HexBox(QWidget* parent, const QString& name, int x, int y) {
  DropDownBox* box = DropDown(parent, name, x, y, 33);
  // An item's position is its value: "A" is item 10. The form state uses positions directly as
  // sub-net and universe numbers, so the order must stay.
  for (const char* item : kHexItems) box->addItem(item);
  return box;
}

EditBox* Edit(QWidget* parent, const char* name, int x, int y, int w, const char* text) {
  auto* edit = new EditBox(text, parent);
  edit->setObjectName(name);
  edit->setGeometry(x, y, w, kDropDownHeight);
  return edit;
}

QGroupBox* Group(QWidget* parent, const char* name, const char* title, QRect rect) {
  auto* group = new QGroupBox(title, parent);
  group->setObjectName(name);
  group->setGeometry(rect);
  return group;
}

}  // namespace

QFont WindowFont() {
  QFont font = qtshared::SansSerifFont({QStringLiteral("Sans Serif")});
  font.setPointSize(8);
  return font;
}

void SetLabelText(QLabel* label, const QString& text) {
  // Sizing a label lays its text out: tens of microseconds, per label, on
  // every refresh of a flood of programming packets that change nothing.
  if (label->text() == text) return;
  label->setText(text);
  // No layout manages these labels, so without this a longer text would be cut off at the old
  // size. A label with a fixed size, such as OutViewCL, keeps it.
  label->adjustSize();
}

// The pixels are passed on to the PictureBox without a copy: they must hold kViewerWidth *
// kViewerHeight words and stay in place as long as the form's picture exists.
WindowControls BuildWindowControls(QWidget* form, const std::uint32_t* pixels) {
  WindowControls c{};

  // --- Port Control ---
  c.GroupBox3 = Group(form, "GroupBox3", "Port Control", QRect(8, 8, 785, 145));
  // Positions below are relative to the group box, not the form: a box at y 40 in this group,
  // which starts at 8, lies at 48 in the form. The pointer moves on to each later group in turn.
  QWidget* g = c.GroupBox3;
  c.Label22 = MakeLabel(g, "Label22", 8, 20, "Universe Addressing:");
  c.Label23 = MakeLabel(g, "Label23", 208, 20, "Merge:");
  c.Label24 = MakeLabel(g, "Label24", 248, 20, "Input:");
  c.Label5 = MakeLabel(g, "Label5", 288, 20, "Interface:");
  c.Label6 = MakeLabel(g, "Label6", 424, 20, "Mode:");
  c.ProtoLabel = MakeLabel(g, "ProtoLabel", 704, 20, "Protocol:");
  for (int i = 0; i < 4; ++i) {
    const QString n = QString::number(i + 1);
    c.PortLabel[i] = MakeLabel(g, "Label" + n, 8, kRowTopLabel[i], "DMX Port " + n + ":");
    // Object names run on from 14 for the outputs and 18 for the inputs, giving Label14 to Label17
    // and Label18 to Label21, clear of the port labels' Label1 to Label4.
    c.OutLabel[i] =
        MakeLabel(g, "Label" + QString::number(14 + i), 72, kRowTopLabel[i], "Out" + n + ":");
    c.UniOutBox[i] = HexBox(g, "Uni" + n + "OutBox", 104, kRowTopBox[i]);
    c.InLabel[i] =
        MakeLabel(g, "Label" + QString::number(18 + i), 144, kRowTopLabel[i], "In" + n + ":");
    c.UniInBox[i] = HexBox(g, "Uni" + n + "InBox", 168, kRowTopBox[i]);
    c.MeI[i] = MakeLabel(g, "MeI" + n, 216, kRowTopLabel[i], "MeI" + n);
    c.InD[i] = MakeLabel(g, "InD" + n, 256, kRowTopLabel[i], "InD" + n);
    c.IfBox[i] = DropDown(g, "IfBox" + n, 288, kRowTopBox[i], 129);
    // Must stay the first item: WindowForm takes position 0 as a port without a device.
    c.IfBox[i]->addItem("No Interface");
    c.IfCBox[i] = DropDown(g, "IfCBox" + n, 424, kRowTopBox[i], 273);
    for (std::string_view mode : ports::kInterfaceModeTexts) {
      // A string_view need not end in a zero byte, so its length is passed along. The item's
      // position is the mode number that WindowForm sends.
      c.IfCBox[i]->addItem(QString::fromLatin1(mode.data(), static_cast<qsizetype>(mode.size())));
    }
    // A mode needs a device; WindowForm::Show sets the box's enabled state by whether the port has
    // one bound.
    c.IfCBox[i]->setEnabled(false);
    c.ProtoBox[i] = DropDown(g, "ProtoBox" + n, 704, kRowTopBox[i], 73);
    for (const char* item : kProtocolItems) c.ProtoBox[i]->addItem(item);
  }

  // The second argument is the left edge of the next column: "Input:" starts at 248 and
  // "Interface:" at 288. Move a column and its number here must follow.
  FitLabel(c.Label23, 248);
  FitLabel(c.Label24, 288);
  for (int i = 0; i < 4; ++i) {
    FitLabel(c.PortLabel[i], 72);
    FitLabel(c.OutLabel[i], 104);
    FitLabel(c.InLabel[i], 168);
  }

  // --- Art-Net Device Control ---
  c.GroupBox2 = Group(form, "GroupBox2", "Art-Net Device Control", QRect(8, 160, 265, 145));
  g = c.GroupBox2;
  c.Label9 = MakeLabel(g, "Label9", 9, 20, "NIC Select:");
  c.ArtNICBox = DropDown(g, "ArtNICBox", 8, 36, 145);
  c.Label11 = MakeLabel(g, "Label11", 169, 20, "Subnet:");
  c.ArtSubnetBox = HexBox(g, "ArtSubnetBox", 168, 36);
  c.LEDP = new LampPanel(g);
  c.LEDP->setObjectName("LEDP");
  // Centred on the boxes beside it: 17 high from 38 and 21 high from 36 share the middle 46.5.
  c.LEDP->setGeometry(216, 38, 17, 17);
  // The Net fills the room right of the lamp, in hex like the sub-net:
  // "0".."7F".
  c.NetLabel = MakeLabel(g, "NetLabel", 235, 20, "Net:");
  c.ArtNetBox = new QSpinBox(g);
  c.ArtNetBox->setObjectName("ArtNetBox");
  c.ArtNetBox->setGeometry(235, 36, 26, kDropDownHeight);
  c.ArtNetBox->setRange(0, config::kNetCount - 1);
  // Changes only how the number is shown and typed; value() still gives 127 for "7F".
  c.ArtNetBox->setDisplayIntegerBase(16);
  // Leaves the 26 pixels to the digits; the arrow keys still step the value.
  c.ArtNetBox->setButtonSymbols(QAbstractSpinBox::NoButtons);
  c.ArtNetBox->setAlignment(Qt::AlignCenter);
  // A typed Net is taken when the box is left or Return is pressed, not
  // digit by digit.
  c.ArtNetBox->setKeyboardTracking(false);
  c.Label10 = MakeLabel(g, "Label10", 9, 60, "Network:");
  c.ArtNetworkBox = DropDown(g, "ArtNetworkBox", 8, 76, 249);
  c.Label12 = MakeLabel(g, "Label12", 9, 100, "Custom IP Address:");
  c.ArtCustomIP = Edit(g, "ArtCustomIP", 8, 116, 121, "127.0.0.1");
  c.Label13 = MakeLabel(g, "Label13", 137, 100, "Custom Subnet Mask:");
  c.ArtCustomSubnetmask = Edit(g, "ArtCustomSubnetmask", 136, 116, 121, "255.0.0.0");

  // --- DMX Viewer ---
  c.GroupBox4 = Group(form, "GroupBox4", "DMX Viewer", QRect(8, 312, 265, 49));
  g = c.GroupBox4;
  c.SHDMXBt = MakeButton(g, "SHDMXBt", QRect(8, 16, 113, 25), kShowCaption);
  c.DMXOutBox = DropDown(g, "DMXOutBox", 128, 18, 121);
  // Order matters: item i becomes source i + 1, and Viewer::SelectedFrame reads odd sources as
  // outputs and even ones as inputs. Item 3 gives source 4, the input of port 2.
  for (const char* item : kDmxOutBoxItems) c.DMXOutBox->addItem(item);
  c.DMXOutBox->setEnabled(false);

  // --- Logo and About ---
  QFont logo_font = WindowFont();
  logo_font.setBold(true);
  logo_font.setItalic(true);
  // Replaces the 8 points from WindowFont, as a QFont holds either a point or a pixel size; the
  // logo's words then keep their height whatever the screen's resolution.
  logo_font.setPixelSize(16);  // a 19-pixel line
  c.Label25 = new QLabel("Veltrane", form);
  c.Label26 = new QLabel("Art-Net", form);
  for (QLabel* word : {c.Label25, c.Label26}) {
    word->setFont(logo_font);
    word->setTextFormat(Qt::PlainText);
  }
  c.Label25->setObjectName("Label25");
  c.Label25->move(280, 168);
  // Has to come after the font is set, since the size is worked out from the text in the current
  // font.
  c.Label25->adjustSize();
  c.Label26->setObjectName("Label26");
  c.Label26->move(280, 192);
  c.Label26->adjustSize();
  c.Image1 = new QLabel(form);
  c.Image1->setObjectName("Image1");
  c.Image1->setGeometry(280, 223, 145, 137);
  c.Image1->setPixmap(LogoPicture(145, 137));
  c.Button1 = MakeButton(form, "Button1", QRect(360, 162, 65, 25), "?");

  // --- Art-Net Info ---
  c.GroupBox1 = Group(form, "GroupBox1", "Art-Net Info", QRect(432, 160, 361, 201));
  g = c.GroupBox1;
  c.NICSettings = MakeLabel(g, "NICSettings", 5, 16, "NICSettings");
  c.ArtProgIndicator = MakeLabel(g, "ArtProgIndicator", 5, 80, "ArtProgIndicator");
  c.UniverseAddressSettings =
      MakeLabel(g, "UniverseAddressSettings", 5, 96, "UniverseAddressSettings");
  c.NameSettings = MakeLabel(g, "NameSettings", 5, 168, "NameSettings");
  // The blank line under the adapter advice holds it, a point smaller so
  // that it stays clear of the lines above and below.
  c.NodeHealth = MakeLabel(g, "NodeHealth", 5, 68, "");
  {
    QFont small = c.NodeHealth->font();
    // Needs a font sized in points: one sized in pixels reports a point size of -1.
    small.setPointSize(small.pointSize() - 1);
    c.NodeHealth->setFont(small);
    // Keeps Qt from taking a text that looks like markup as rich text.
    c.NodeHealth->setTextFormat(Qt::PlainText);
  }

  // --- The viewer's area ---
  c.OutViewImage = new PictureBox(form, pixels, kViewerWidth, kViewerHeight);
  c.OutViewImage->setObjectName("OutViewImage");
  // Only moved, because PictureBox fixes its own size. It lies below the group boxes, which end at
  // 361; Viewer shows or hides this area by changing the outer window height, not the widget.
  c.OutViewImage->move(6, 368);
  c.Label7 = MakeLabel(form, "Label7", 536, 381, "Channel:");
  c.Label8 = MakeLabel(form, "Label8", 536, 405, "Value:");
  // Right-aligned numbers, 18 wide at design; wide enough here for "512" and
  // clear of "Channel:", keeping their right edge where it was when possible.
  const QFontMetrics metrics(WindowFont());
  // Three digits set the width, but never below 18: an advance of 20 gives 21, one of 15 gives 18.
  const int width = std::max(18, metrics.horizontalAdvance("888") + 1);
  // right() is the last pixel inside the label. A "Channel:" 40 wide ends at 575, so the numbers
  // start at 580; one 50 wide ends at 585 and pushes them to 589.
  const int left = std::max(580, c.Label7->geometry().right() + 4);
  c.OutViewCL = MakeLabel(form, "OutViewCL", left, 381, "0");
  c.OutViewVL = MakeLabel(form, "OutViewVL", left, 405, "0");
  for (QLabel* number : {c.OutViewCL, c.OutViewVL}) {
    number->setAlignment(Qt::AlignRight | Qt::AlignTop);
    // The fixed size holds the right edge still as the number of digits changes.
    number->setFixedSize(width, 13);
  }

  // Tab order: "Art-Net Info" (labels only), "Art-Net Device Control",
  // "Port Control" (mode boxes, protocol boxes, interface boxes, output
  // universes, input universes), "DMX Viewer", then the About button.
  std::vector<QWidget*> order = {c.ArtNICBox, c.ArtNetworkBox, c.ArtCustomIP, c.ArtCustomSubnetmask,
                                 c.ArtSubnetBox, c.ArtNetBox};
  for (auto* w : c.IfCBox) order.push_back(w);
  for (auto* w : c.ProtoBox) order.push_back(w);
  for (auto* w : c.IfBox) order.push_back(w);
  for (auto* w : c.UniOutBox) order.push_back(w);
  for (auto* w : c.UniInBox) order.push_back(w);
  order.push_back(c.SHDMXBt);
  order.push_back(c.DMXOutBox);
  order.push_back(c.Button1);
  // Each call places one widget right after another, so the pairs must be linked from first to
  // last. Writing i + 1 < size() avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);
  // Focus comes by Tab and by click, but not by the mouse wheel. The custom edit boxes depend on
  // it, as their handlers act on taking and losing the focus.
  for (QWidget* w : order) w->setFocusPolicy(Qt::StrongFocus);
  return c;
}

}  // namespace veltrane::gateway
