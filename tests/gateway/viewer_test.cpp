// SPDX-License-Identifier: MIT
#include "gateway/viewer.h"

#include <gtest/gtest.h>

namespace veltrane::gateway {
namespace {

constexpr std::uint32_t kMarker = 0xFF00FF00u;  // a colour no pass ever draws

// The column as a string, row 0 first: 'W' white, 'R' red, 'M' marker.
std::string Column(const ViewerImage& image, int x) {
  std::string s;
  for (int y = 0; y < kViewerHeight; ++y) {
    const std::uint32_t c = image.At(x, y);
    s += c == kWhite ? 'W' : c == kRed ? 'R' : c == kMarker ? 'M' : '?';
  }
  return s;
}

std::string Expected(char row0, int white, int red) {
  return std::string(1, row0) + std::string(white, 'W') + std::string(red, 'R');
}

TEST(ViewerDrawing, BarHeights) {
  struct Case {
    std::uint8_t value;
    int red;
  };
  // v * 139 / 255 rounded to the nearest: 128 -> 69.77 -> 70, 127 -> 69.23 -> 69.
  for (const Case& c :
       {Case{0, 0}, Case{1, 1}, Case{127, 69}, Case{128, 70}, Case{254, 138}, Case{255, 139}}) {
    EXPECT_EQ(BarHeight(c.value), c.red) << int(c.value);
  }
}

TEST(ViewerDrawing, DrawsChangedColumnsOnlyAndNeverRowZero) {
  ViewerImage image;
  for (int x = 0; x < kViewerWidth; ++x) image.Set(x, 0, kMarker);
  image.Set(7, 50, kMarker);  // inside a column that will not change
  dmx::DmxFrame shown{};
  dmx::DmxFrame frame{};

  // All zero against all zero: nothing is drawn.
  DrawnColumns drawn = DrawPass(frame, shown, image);
  EXPECT_EQ(drawn.count, 0);
  EXPECT_EQ(Column(image, 0), Expected('M', 139, 0));

  frame[0] = 255;
  frame[10] = 128;
  frame[511] = 1;
  drawn = DrawPass(frame, shown, image);
  EXPECT_EQ(drawn.count, 3);
  EXPECT_EQ(drawn.first, 0);
  EXPECT_EQ(drawn.last, 511);
  EXPECT_EQ(Column(image, 0), Expected('M', 0, 139));
  EXPECT_EQ(Column(image, 10), Expected('M', 69, 70));
  EXPECT_EQ(Column(image, 511), Expected('M', 138, 1));
  EXPECT_EQ(image.At(7, 50), kMarker);  // column 7 was not drawn
  EXPECT_EQ(shown, frame);

  // Nothing changed: nothing drawn, even where the picture was tampered with.
  image.Set(0, 100, kMarker);
  EXPECT_EQ(DrawPass(frame, shown, image).count, 0);
  EXPECT_EQ(image.At(0, 100), kMarker);

  // Back to zero: the column turns white again up to row 1.
  frame[0] = 0;
  drawn = DrawPass(frame, shown, image);
  EXPECT_EQ(drawn.count, 1);
  EXPECT_EQ(Column(image, 0), Expected('M', 139, 0));
}

// Many columns at once (a fade over the whole universe) take another way
// through the picture: the same pixels, and still only the changed columns.
TEST(ViewerDrawing, ManyChangedColumnsDrawTheSamePixels) {
  ViewerImage image;
  for (int x = 0; x < kViewerWidth; ++x) image.Set(x, 0, kMarker);
  image.Set(101, 60, kMarker);  // an unchanged column among changed ones
  dmx::DmxFrame shown{};
  dmx::DmxFrame frame{};
  for (int x = 100; x < 400; x += 2) frame[x] = static_cast<std::uint8_t>(x * 37 + 1);  // never 0 for an even x
  frame[100] = 255;
  frame[102] = 128;
  const DrawnColumns drawn = DrawPass(frame, shown, image);
  EXPECT_EQ(drawn.count, 150);
  EXPECT_EQ(drawn.first, 100);
  EXPECT_EQ(drawn.last, 398);
  EXPECT_EQ(Column(image, 100), Expected('M', 0, 139));
  EXPECT_EQ(Column(image, 102), Expected('M', 69, 70));
  for (int x = 104; x < 400; x += 2) {
    const int red = BarHeight(frame[x]);
    ASSERT_EQ(Column(image, x), Expected('M', 139 - red, red)) << x;
  }
  EXPECT_EQ(image.At(101, 60), kMarker);
  EXPECT_EQ(image.At(101, 61), kWhite);
  EXPECT_EQ(shown, frame);

  // Back to zero: white again up to row 1.
  frame = {};
  EXPECT_EQ(DrawPass(frame, shown, image).count, 150);
  for (int x = 100; x < 400; x += 2) ASSERT_EQ(Column(image, x), Expected('M', 139, 0)) << x;
}

TEST(ViewerDrawing, SwitchingFramesRedrawsOnlyTheDifferingChannels) {
  dmx::PortFrames frames;
  frames.PortOutFrame[1].ch.fill(200);
  frames.PortInFrame[1].ch.fill(200);
  frames.PortInFrame[1][5] = 0;
  frames.PortInFrame[1][300] = 255;
  Viewer viewer(frames);
  viewer.form().DMXOutBoxIndex = 2;  // "DMX Port 2 Output"
  EXPECT_EQ(viewer.SHDMXBtClick().count, 512);
  viewer.form().DMXOutBoxIndex = 3;  // "DMX Port 2 Input"
  viewer.DMXOutBoxChange();
  EXPECT_EQ(viewer.form().ViewerSource, 4);
  const DrawnColumns drawn = viewer.RefreshPass();
  EXPECT_EQ(drawn.count, 2);
  EXPECT_EQ(drawn.first, 5);
  EXPECT_EQ(drawn.last, 300);
}

TEST(Viewer, SelectsFramesInTheOrderOfTheList) {
  dmx::PortFrames frames;
  Viewer viewer(frames);
  for (int item = 0; item < 8; ++item) {
    viewer.form().DMXOutBoxIndex = item;
    viewer.DMXOutBoxChange();
    const int port = item / 2;
    const dmx::DmxFrame* expected =
        item % 2 == 0 ? &frames.PortOutFrame[port] : &frames.PortInFrame[port];
    EXPECT_EQ(viewer.SelectedFrame(), expected) << kDmxOutBoxItems[item];
  }
  viewer.form().DMXOutBoxIndex = -1;  // no selection selects no frame
  viewer.DMXOutBoxChange();
  EXPECT_EQ(viewer.SelectedFrame(), nullptr);
}

TEST(Viewer, ShowHideAndShowAgainKeepsThePicture) {
  dmx::PortFrames frames;
  Viewer viewer(frames);
  const ViewerForm& form = viewer.form();
  EXPECT_FALSE(viewer.Running());
  EXPECT_EQ(form.OuterHeight, 393);

  // All frames zero: showing draws nothing and the picture stays white.
  EXPECT_EQ(viewer.SHDMXBtClick().count, 0);
  EXPECT_TRUE(viewer.Running());
  EXPECT_EQ(form.SHDMXBtCaption, "Hide DMX Output");
  EXPECT_EQ(form.ViewerSource, 1);
  EXPECT_EQ(form.OuterHeight, 542);
  EXPECT_TRUE(form.DMXOutBoxEnabled);
  EXPECT_EQ(Column(form.Image, 0), Expected('W', 139, 0));

  frames.PortOutFrame[0][0] = 255;
  EXPECT_EQ(viewer.RefreshPass().count, 1);
  viewer.OutViewImageMouseMove(0, 70);
  EXPECT_EQ(form.OutViewVL, "255");

  viewer.SHDMXBtClick();  // hide
  EXPECT_FALSE(viewer.Running());
  EXPECT_EQ(form.SHDMXBtCaption, "Show DMX Output");
  EXPECT_EQ(form.ViewerSource, 0);
  EXPECT_EQ(form.OuterHeight, 393);
  EXPECT_FALSE(form.DMXOutBoxEnabled);
  EXPECT_EQ(form.OutViewCL, "0");
  EXPECT_EQ(form.OutViewVL, "255");  // keeps its last text
  EXPECT_EQ(viewer.RefreshPass().count, 0);

  EXPECT_EQ(viewer.SHDMXBtClick().count, 0);  // same frame: nothing to redraw
  EXPECT_EQ(Column(form.Image, 0), Expected('W', 0, 139));
}

TEST(Viewer, ResetClearsThePictureInPlace) {
  dmx::PortFrames frames;
  frames.PortOutFrame[0][3] = 255;
  Viewer viewer(frames);
  const std::uint32_t* pixels = viewer.form().Image.data();
  viewer.SHDMXBtClick();
  viewer.Reset();
  EXPECT_EQ(viewer.form().Image.data(), pixels);  // the window keeps showing this buffer
  EXPECT_EQ(Column(viewer.form().Image, 3), Expected('W', 139, 0));
  EXPECT_EQ(viewer.form().ViewerShown, dmx::DmxFrame{});
  EXPECT_FALSE(viewer.Running());
}

TEST(Viewer, MouseMoveShowsChannelAndValue) {
  dmx::PortFrames frames;
  frames.PortInFrame[2][99] = 42;
  Viewer viewer(frames);
  viewer.OutViewImageMouseMove(99, 5);  // hidden: the channel only
  EXPECT_EQ(viewer.form().OutViewCL, "100");
  EXPECT_EQ(viewer.form().OutViewVL, "0");

  viewer.form().DMXOutBoxIndex = 5;  // "DMX Port 3 Input"
  viewer.SHDMXBtClick();
  viewer.OutViewImageMouseMove(99, 139);
  EXPECT_EQ(viewer.form().OutViewCL, "100");
  EXPECT_EQ(viewer.form().OutViewVL, "42");
  viewer.OutViewImageMouseMove(511, 0);
  EXPECT_EQ(viewer.form().OutViewCL, "512");

  // A captured pointer dragged off the picture names no channel.
  for (int x : {-1, 512, 4000}) {
    viewer.OutViewImageMouseMove(x, 0);
    EXPECT_EQ(viewer.form().OutViewCL, "512") << x;
    EXPECT_EQ(viewer.form().OutViewVL, "0") << x;
  }
}

}  // namespace
}  // namespace veltrane::gateway
