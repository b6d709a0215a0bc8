// SPDX-License-Identifier: MIT
// The failsafe scene's file: its bytes, written safely, and what a damaged
// or missing file gives.
#include "runtime/failsafe_scene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using ::testing::HasSubstr;
using veltrane::testing::ReadAll;
using veltrane::testing::TempDir;
using veltrane::testing::WriteAll;

// Port 1 channel 1 at full, port 4 channel 512 at 7, everything else 0.
FailsafeScene Fixture() {
  FailsafeScene scene{};
  scene[0][0] = 255;
  scene[3][511] = 7;
  return scene;
}

TEST(FailsafeSceneFile, BytesAreTheDocumentedLayout) {
  const SceneFileBytes b = EncodeScene(Fixture());
  ASSERT_EQ(b.size(), 2061u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "VTSCENE1");  // format and version
  EXPECT_EQ(b[8], 4);                                            // ports
  EXPECT_EQ(b[9], 255);                                          // port 1, channel 1
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[9 + 3 * 512 + 511], 7);  // port 4, channel 512
  // CRC-32 of bytes 0..2056, as zlib's crc32() gives it, high byte first.
  EXPECT_EQ(b[2057], 0x24);
  EXPECT_EQ(b[2058], 0x97);
  EXPECT_EQ(b[2059], 0xA0);
  EXPECT_EQ(b[2060], 0x02);
  const auto back = DecodeScene(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Fixture());
}

TEST(FailsafeSceneFile, WrittenAndReadBackWithNothingLeftBeside) {
  TempDir dir;
  const std::string path = SceneFilePath(dir.File("veltrane.ini"));
  EXPECT_EQ(path, dir.File("veltrane.ini.scene"));
  EXPECT_EQ(WriteSceneFile(path, Fixture()), std::nullopt);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"veltrane.ini.scene"});  // no temporary file
  EXPECT_EQ(ReadAll(path).size(), kSceneFileSize);
  SceneRead read = ReadSceneFile(path);
  EXPECT_EQ(read.status, SceneRead::Status::kLoaded);
  EXPECT_EQ(read.scene, Fixture());
  EXPECT_TRUE(read.message.empty());
  // A second recording replaces the first whole.
  FailsafeScene other{};
  other[1].ch.fill(128);
  ASSERT_EQ(WriteSceneFile(path, other), std::nullopt);
  read = ReadSceneFile(path);
  EXPECT_EQ(read.scene, other);
}

// A torn or foreign file is no scene, and the log is told which file and why.
TEST(FailsafeSceneFile, DamagedFilesGiveNoScene) {
  const std::string good(reinterpret_cast<const char*>(EncodeScene(Fixture()).data()),
                         kSceneFileSize);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[100] = 1;  // a level changed after the checksum was written
  std::string magic = good;
  magic[7] = '2';  // a later format
  std::string ports = good;
  ports[8] = 3;
  const Case cases[] = {
      {"empty", ""},
      {"torn in the header", good.substr(0, 5)},
      {"torn in the levels", good.substr(0, 1000)},
      {"checksum cut short", good.substr(0, kSceneFileSize - 1)},
      {"one byte more", good + "x"},
      {"a level changed", flipped},
      {"another format", magic},
      {"three ports", ports},
      {"a text file", "Failsafe=scene\n"},
  };
  TempDir dir;
  const std::string path = dir.File("veltrane.ini.scene");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path, c.bytes);
    const SceneRead read = ReadSceneFile(path);
    EXPECT_EQ(read.status, SceneRead::Status::kDamaged);
    EXPECT_THAT(read.message, HasSubstr("The failsafe scene \"" + path + "\" is damaged ("));
    EXPECT_THAT(read.message, HasSubstr("there is no scene until one is recorded"));
    EXPECT_EQ(read.scene, FailsafeScene{});
  }
}

TEST(FailsafeSceneFile, AMissingFileIsNoSceneAndNoProblem) {
  TempDir dir;
  const SceneRead read = ReadSceneFile(dir.File("veltrane.ini.scene"));
  EXPECT_EQ(read.status, SceneRead::Status::kMissing);
  EXPECT_TRUE(read.message.empty());
}

TEST(FailsafeSceneFile, AFailedWriteLeavesTheOldFileAndSaysWhy) {
  TempDir dir;
  const std::string path = dir.File("veltrane.ini.scene");
  ASSERT_EQ(WriteSceneFile(path, Fixture()), std::nullopt);
  ::chmod(dir.path().c_str(), 0555);
  const std::string told = veltrane::testing::AsUnprivilegedUser([&] {
    const auto failed = WriteSceneFile(path, FailsafeScene{});
    return failed.value_or("written");
  });
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_THAT(told, HasSubstr("Could not save the failsafe scene to \"" + path + "\": "));
  EXPECT_EQ(ReadSceneFile(path).scene, Fixture());
}

}  // namespace
}  // namespace veltrane::runtime
