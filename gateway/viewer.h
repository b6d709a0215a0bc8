// SPDX-License-Identifier: MIT
// The DMX viewer: a bar graph of one port frame, one pixel column per channel,
// in the lower part of the main window. Toolkit-free: the picture is a plain
// 512 x 140 pixel buffer that the window shows as it is, and the handlers work
// on plain form state. The window calls RefreshPass() from a 10 ms timer while
// the viewer is shown (Running()).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dmx/frames.h"

namespace veltrane::gateway {

inline constexpr int kViewerWidth = 512;   // one column per channel
inline constexpr int kViewerHeight = 140;  // H of the bar formula
// Outer window heights (title bar and borders included) with the viewer
// hidden and shown.
inline constexpr int kOuterHeightHidden = 393;
inline constexpr int kOuterHeightShown = 542;
inline constexpr int kViewerRefreshMs = 10;  // pause between two drawing passes

// Pixels as 0xAARRGGBB words, row 0 first: what a 32-bit RGB image holds.
inline constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kRed = 0xFFFF0000u;

inline constexpr const char* kShowCaption = "Show DMX Output";
inline constexpr const char* kHideCaption = "Hide DMX Output";

// The items of DMXOutBox, in order: item i shows ViewerSource i + 1.
inline constexpr const char* kDmxOutBoxItems[] = {
    "DMX Port 1 Output", "DMX Port 1 Input", "DMX Port 2 Output", "DMX Port 2 Input",
    "DMX Port 3 Output", "DMX Port 3 Input", "DMX Port 4 Output", "DMX Port 4 Input"};

class ViewerImage {
 public:
  // The buffer is made once and never moves: the window shows it in place.
  ViewerImage() : pixels_(kViewerWidth * kViewerHeight, kWhite) {}
  ViewerImage(const ViewerImage&) = delete;
  ViewerImage& operator=(const ViewerImage&) = delete;
  std::uint32_t At(int x, int y) const { return pixels_[y * kViewerWidth + x]; }
  void Set(int x, int y, std::uint32_t colour) { pixels_[y * kViewerWidth + x] = colour; }
  std::uint32_t* Row(int y) { return pixels_.data() + y * kViewerWidth; }
  const std::uint32_t* data() const { return pixels_.data(); }
  void Fill(std::uint32_t colour) { std::fill(pixels_.begin(), pixels_.end(), colour); }

 private:
  std::vector<std::uint32_t> pixels_;  // allocated once, never resized
};

// The columns a drawing pass changed: count, and the first and last of them
// (first > last when none), so the window repaints only that stretch.
struct DrawnColumns {
  int count = 0;
  int first = kViewerWidth;
  int last = -1;
};

// Number of red pixels at the bottom of a column showing `value`.
int BarHeight(std::uint8_t value);

// One drawing pass: every column whose value in `frame` differs from `shown`
// is drawn anew (red bar from the bottom, white above it up to row 1; row 0 is
// never drawn), then `frame` is copied into `shown`.
DrawnColumns DrawPass(const dmx::DmxFrame& frame, dmx::DmxFrame& shown, ViewerImage& image);

// The viewer's part of the window's form state.
struct ViewerForm {
  std::string SHDMXBtCaption = kShowCaption;  // the viewer's running state
  int DMXOutBoxIndex = 0;                     // -1: no selection
  bool DMXOutBoxEnabled = false;
  std::string OutViewCL = "0";
  std::string OutViewVL = "0";
  int OuterHeight = kOuterHeightHidden;
  std::uint8_t ViewerSource = 0;  // 0 hidden, else the DMXOutBox position + 1
  dmx::DmxFrame ViewerShown{};  // what the picture shows now
  ViewerImage Image;
};

// The viewer's handlers. Reads the frames in place; changes nothing the
// gateway sends or receives.
class Viewer {
 public:
  explicit Viewer(const dmx::PortFrames& frames) : frames_(frames) {}

  ViewerForm& form() { return form_; }
  const ViewerForm& form() const { return form_; }

  // While true the window runs RefreshPass() every kViewerRefreshMs.
  bool Running() const { return form_.SHDMXBtCaption == kHideCaption; }

  // Creation: selected item 0, ViewerSource 0, ViewerShown zero, white picture.
  void Reset();
  // Show or hide, by the button's caption. Showing makes the first pass at
  // once, as the refresh loop does before its first pause.
  DrawnColumns SHDMXBtClick();
  void DMXOutBoxChange();
  void OutViewImageMouseMove(int x, int y);
  // One pass of the refresh loop over the selected frame.
  DrawnColumns RefreshPass();

  // The frame ViewerSource selects; null when it selects none.
  const dmx::DmxFrame* SelectedFrame() const;

 private:
  const dmx::PortFrames& frames_;
  ViewerForm form_;
};

}  // namespace veltrane::gateway
