// SPDX-License-Identifier: MIT
// The controls of the gateway window, each at its place and size with its
// caption and items, named as the handlers know them. Built once by the
// window; holds no behaviour.
#pragma once

#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <array>

#include "gateway/widgets.h"

namespace veltrane::gateway {

// 720 until the ports took a protocol column at their right.
inline constexpr int kClientWidth = 800;
inline constexpr int kClientHeight = 368;  // the viewer's area starts below this row
// The frame the outer heights of the viewer assume (title bar and borders);
// the client area is the outer height less this, whatever the window system
// draws around it, so the content is never cut.
inline constexpr int kDesignFrameHeight = 25;
inline constexpr int kWindowLeft = 216;
inline constexpr int kWindowTop = 127;

// The window's font: the platform's sans serif at 8 points.
QFont WindowFont();

struct WindowControls {
  // "Port Control"
  QGroupBox* GroupBox3;
  QLabel* Label22;
  std::array<QLabel*, 4> PortLabel;  // Label1..Label4
  std::array<QLabel*, 4> OutLabel;   // Label14..Label17
  std::array<DropDownBox*, 4> UniOutBox;
  std::array<QLabel*, 4> InLabel;  // Label18..Label21
  std::array<DropDownBox*, 4> UniInBox;
  QLabel* Label23;
  std::array<QLabel*, 4> MeI;
  QLabel* Label24;
  std::array<QLabel*, 4> InD;
  QLabel* Label5;
  std::array<DropDownBox*, 4> IfBox;
  QLabel* Label6;
  std::array<DropDownBox*, 4> IfCBox;
  // Each port's protocol, "Art-Net" or "sACN", right of its mode.
  QLabel* ProtoLabel;
  std::array<DropDownBox*, 4> ProtoBox;
  // "Art-Net Device Control"
  QGroupBox* GroupBox2;
  QLabel* Label9;
  DropDownBox* ArtNICBox;
  QLabel* Label11;
  DropDownBox* ArtSubnetBox;
  LampPanel* LEDP;
  // The Art-Net 4 Net, beside the sub-net and its lamp: a hex number box
  // without buttons (typed, or stepped with the arrow keys and the wheel),
  // as the room right of the lamp holds no drop-down.
  QLabel* NetLabel;
  QSpinBox* ArtNetBox;
  QLabel* Label10;
  DropDownBox* ArtNetworkBox;
  QLabel* Label12;
  EditBox* ArtCustomIP;
  QLabel* Label13;
  EditBox* ArtCustomSubnetmask;
  // "DMX Viewer"
  QGroupBox* GroupBox4;
  QPushButton* SHDMXBt;
  DropDownBox* DMXOutBox;
  // The logo and the About button
  QLabel* Label25;
  QLabel* Label26;
  QLabel* Image1;
  QPushButton* Button1;
  // "Art-Net Info"
  QGroupBox* GroupBox1;
  QLabel* NICSettings;
  QLabel* ArtProgIndicator;
  QLabel* UniverseAddressSettings;
  QLabel* NameSettings;
  // Whether the node listens, in the info pane's blank line; not one of the
  // window's original controls.
  QLabel* NodeHealth;
  // The viewer's area below the client area's 368th row
  PictureBox* OutViewImage;
  QLabel* Label7;
  QLabel* Label8;
  QLabel* OutViewCL;
  QLabel* OutViewVL;
};

// Builds every control as a child of `form`, sets the tab order, and returns
// them. `pixels` is the viewer's 512 x 140 buffer, shown without a copy.
WindowControls BuildWindowControls(QWidget* form, const std::uint32_t* pixels);

// A label that sizes itself to its text after the text changes.
void SetLabelText(QLabel* label, const QString& text);

}  // namespace veltrane::gateway
