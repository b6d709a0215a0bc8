// SPDX-License-Identifier: MIT
#include "gateway/viewer.h"

#include <array>
#include <cmath>

namespace veltrane::gateway {

int BarHeight(std::uint8_t value) {
  // Nearest integer, halves to even (the default rounding mode); with a height
  // of 140 no value falls on a half.
  return static_cast<int>(std::nearbyint(value * (kViewerHeight - 1) / 255.0));
}

DrawnColumns DrawPass(const dmx::DmxFrame& frame, dmx::DmxFrame& shown, ViewerImage& image) {
  DrawnColumns drawn;
  constexpr int kBottom = kViewerHeight - 1;
  // The changed columns and their bars first; then the picture row by row,
  // the order it lies in memory (column by column, each pixel is a stride of
  // a whole row away: a full redraw cost most of a millisecond).
  std::array<std::uint32_t, kViewerWidth> redraw{};  // all ones: a changed column
  std::array<int, kViewerWidth> top{};
  for (int x = 0; x < kViewerWidth; ++x) {
    if (frame[x] == shown[x]) continue;
    redraw[x] = ~0u;
    top[x] = kBottom - BarHeight(frame[x]);
    ++drawn.count;
    if (x < drawn.first) drawn.first = x;
    drawn.last = x;
  }
  if (drawn.count == 0) return drawn;
  // A canvas line covers its start point but not its end point: red from
  // the bottom row up to just below `top`, white from `top` up to row 1; row
  // 0 is never drawn. A few columns are drawn one by one (rows from first to
  // last would mostly pass over unchanged ones).
  constexpr int kFewColumns = 16;
  if (drawn.count <= kFewColumns) {
    for (int x = drawn.first; x <= drawn.last; ++x) {
      if (redraw[x] == 0) continue;
      for (int y = kBottom; y > top[x]; --y) image.Set(x, y, kRed);
      for (int y = top[x]; y > 0; --y) image.Set(x, y, kWhite);
    }
    shown = frame;
    return drawn;
  }
  for (int y = 1; y <= kBottom; ++y) {
    std::uint32_t* row = image.Row(y);
    for (int x = drawn.first; x <= drawn.last; ++x) {
      const std::uint32_t colour = y > top[x] ? kRed : kWhite;
      row[x] = (row[x] & ~redraw[x]) | (colour & redraw[x]);
    }
  }
  shown = frame;
  return drawn;
}

void Viewer::Reset() {
  // Field by field: the picture's buffer stays where the window shows it.
  form_.SHDMXBtCaption = kShowCaption;
  form_.DMXOutBoxIndex = 0;
  form_.DMXOutBoxEnabled = false;
  form_.OutViewCL = "0";
  form_.OutViewVL = "0";
  form_.OuterHeight = kOuterHeightHidden;
  form_.ViewerSource = 0;
  form_.ViewerShown = {};
  form_.Image.Fill(kWhite);
}

const dmx::DmxFrame* Viewer::SelectedFrame() const {
  const int source = form_.ViewerSource;
  if (source < 1 || source > 2 * dmx::kPortCount) return nullptr;
  const int port = (source - 1) / 2;
  return (source % 2 == 1) ? &frames_.PortOutFrame[port] : &frames_.PortInFrame[port];
}

DrawnColumns Viewer::SHDMXBtClick() {
  if (form_.SHDMXBtCaption == kShowCaption) {
    form_.ViewerSource = static_cast<std::uint8_t>(form_.DMXOutBoxIndex + 1);
    form_.OuterHeight = kOuterHeightShown;
    form_.DMXOutBoxEnabled = true;
    form_.SHDMXBtCaption = kHideCaption;
    return RefreshPass();
  }
  form_.ViewerSource = 0;
  form_.OutViewCL = "0";  // the value label keeps its last text
  form_.OuterHeight = kOuterHeightHidden;
  form_.DMXOutBoxEnabled = false;
  form_.SHDMXBtCaption = kShowCaption;
  return {};
}

void Viewer::DMXOutBoxChange() {
  form_.ViewerSource = static_cast<std::uint8_t>(form_.DMXOutBoxIndex + 1);
}

void Viewer::OutViewImageMouseMove(int x, int /*y*/) {
  // While a button is held the pointer stays captured and may report places
  // left of or right of the picture; those name no channel.
  if (x < 0 || x >= kViewerWidth) return;
  form_.OutViewCL = std::to_string(x + 1);
  if (const dmx::DmxFrame* frame = SelectedFrame()) {
    form_.OutViewVL = std::to_string((*frame)[x]);
  }
}

DrawnColumns Viewer::RefreshPass() {
  const dmx::DmxFrame* frame = SelectedFrame();
  if (frame == nullptr) return {};
  return DrawPass(*frame, form_.ViewerShown, form_.Image);
}

}  // namespace veltrane::gateway
