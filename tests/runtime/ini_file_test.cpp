// SPDX-License-Identifier: MIT
#include "runtime/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_files.h"

namespace veltrane::runtime {
namespace {

using testing::AsUnprivilegedUser;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The whole text must be one number: an optional sign, then decimal digits, or hexadecimal digits
// after 0x, 0X or $. The sign stands before the prefix, so -$10 is -16 while 0x-1 is refused.
// Hexadecimal may use all 32 bits and wraps into the sign, so $FFFFFFFF is -1; decimal must fit
// the signed range, so 2147483648, one past the maximum, gives nullopt.
TEST(ProfileInteger, DecimalAndHexadecimal) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"15", 15},
      {"-1", -1},
      {"+3", 3},
      {"007", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$A", 10},
      {"$ff", 255},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"$1FFFFFFFF", std::nullopt},
      {"0x-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProfileInteger(c.text), c.value) << c.text;
}

// Letter case is ignored in section and key names, blanks around names and values are dropped, and
// so are the quotes around a value. A line starting with a semicolon or lacking an equals sign
// yields no key and does not end the section.
TEST(IniFile, FindsSectionsAndKeysWithoutRegardToCase) {
  const IniFile ini(
      "NICIndex=9\n"  // before any section: belongs to none
      "; NICIndex=8\n"
      "[artnet control]\r\n"
      "  nicindex =  2  \r\n"
      "CustomIP=\"10.0.0.1\"\r\n"
      "NICIndex=7\r\n"  // a second occurrence: the first one counts
      "Broken line without equals\r\n"
      "[ Port Control ]\n"
      "If1SelIndex=0x1\n"
      "If1ModeIndex=two\n"
      "Uni1OutIndex=\n");
  EXPECT_EQ(ini.ReadInteger("ArtNet Control", "NICIndex"), 2);
  EXPECT_EQ(ini.ReadString("ARTNET CONTROL", "customip"), "10.0.0.1");
  EXPECT_EQ(ini.ReadInteger("Port Control", "If1SelIndex"), 1);
  EXPECT_EQ(ini.ReadInteger("Port Control", "If1ModeIndex"), std::nullopt);  // no integer
  // A key with nothing after the equals sign is still present: ReadString gives an empty string
  // for it and nullopt only for an absent key. ReadInteger gives nullopt in both cases, so it
  // cannot tell them apart.
  EXPECT_EQ(ini.ReadString("Port Control", "Uni1OutIndex"), "");
  EXPECT_EQ(ini.ReadInteger("Port Control", "Uni1OutIndex"), std::nullopt);
  EXPECT_EQ(ini.ReadString("Port Control", "NICIndex"), std::nullopt);  // other section
  EXPECT_EQ(ini.ReadString("Nowhere", "NICIndex"), std::nullopt);
}

// A write rebuilds the whole line from the name the caller passes, so "nicindex = 4 " becomes
// "NICIndex=0" and loses its blanks, but the line keeps its own ending. The bytes FF FE are not
// valid UTF-8; they survive only if the text is handled as plain bytes.
TEST(IniFile, ReplacesKeysInPlaceAndKeepsEveryOtherLineByteForByte) {
  const std::string before =
      "; written by hand\r\n"
      "[ArtNet Control]\r\n"
      "nicindex = 4 \r\n"
      "Extra=\xff\xfe odd bytes\r\n"
      "\r\n"
      "[Port Control]\r\n"
      "If1SelIndex=1";  // the last line has no line break
  IniFile ini(before);
  ini.WriteInteger("ArtNet Control", "NICIndex", 0);
  ini.WriteInteger("Port Control", "If1SelIndex", 3);
  EXPECT_EQ(ini.Text(),
            "; written by hand\r\n"
            "[ArtNet Control]\r\n"
            "NICIndex=0\r\n"
            "Extra=\xff\xfe odd bytes\r\n"
            "\r\n"
            "[Port Control]\r\n"
            "If1SelIndex=3");
}

// A new key goes below the section's last filled line, above the blank line that separates it from
// the next section. A new section first completes an unfinished last line, then adds a blank line
// and its header. The added lines end in CRLF like the rest of the text.
TEST(IniFile, AddsMissingKeysToTheirSectionAndMissingSectionsAtTheEnd) {
  IniFile ini(
      "[ArtNet Control]\r\n"
      "NICIndex=1\r\n"
      "\r\n"
      "[Other]\r\n"
      "Keep=me");
  ini.WriteString("ArtNet Control", "CustomIP", "2.0.0.1");
  ini.WriteInteger("Port Control", "Uni1OutIndex", -1);
  ini.WriteInteger("Port Control", "Uni1InIndex", 5);
  EXPECT_EQ(ini.Text(),
            "[ArtNet Control]\r\n"
            "NICIndex=1\r\n"
            "CustomIP=2.0.0.1\r\n"
            "\r\n"
            "[Other]\r\n"
            "Keep=me\r\n"
            "\r\n"
            "[Port Control]\r\n"
            "Uni1OutIndex=-1\r\n"
            "Uni1InIndex=5\r\n");

  // With no text there is no line ending to follow, so LF is used, and no blank line goes before
  // the first section.
  IniFile empty;
  empty.WriteString("ArtNet Control", "CustomIP", "1.2.3.4");
  EXPECT_EQ(empty.Text(), "[ArtNet Control]\nCustomIP=1.2.3.4\n");
}

// A section that occurs twice: its keys are found in both, a new key goes
// into the first; lookups between writes to other sections (which move the
// lines after them) still find each key where it now is.
TEST(IniFile, ASectionOfTwoPartsStaysOneSectionAcrossWrites) {
  IniFile ini(
      "[Port Control]\n"
      "If1SelIndex=1\n"
      "\n"
      "[ArtNet Control]\n"
      "NICIndex=2\n"
      "[port control]\n"
      "If2SelIndex=3\n");
  // This read comes before the writes on purpose: a position learned here goes stale. If2SelIndex
  // is on the seventh line now and on the ninth after the next two writes, each of which inserts a
  // line above it.
  EXPECT_EQ(ini.ReadInteger("Port Control", "If2SelIndex"), 3);
  ini.WriteInteger("Port Control", "If3SelIndex", 4);  // into the first part
  ini.WriteInteger("ArtNet Control", "SubnetIndex", 5);
  EXPECT_EQ(ini.ReadInteger("Port Control", "If2SelIndex"), 3);
  ini.WriteInteger("PORT CONTROL", "If2SelIndex", 6);  // in place, in the second part
  ini.WriteInteger("Other", "A", 7);
  ini.WriteInteger("Other", "B", 8);
  ini.WriteInteger("Port Control", "If4SelIndex", 9);
  EXPECT_EQ(ini.Text(),
            "[Port Control]\n"
            "If1SelIndex=1\n"
            "If3SelIndex=4\n"
            "If4SelIndex=9\n"
            "\n"
            "[ArtNet Control]\n"
            "NICIndex=2\n"
            "SubnetIndex=5\n"
            "[port control]\n"
            "If2SelIndex=6\n"
            "\n"
            "[Other]\n"
            "A=7\n"
            "B=8\n");
  // Only the first element spells out std::pair; it fixes the element type, and the bare braces
  // after it are converted to that type.
  for (const auto& [key, value] : {std::pair{"If1SelIndex", 1}, {"If2SelIndex", 6},
                                   {"If3SelIndex", 4}, {"If4SelIndex", 9}}) {
    EXPECT_EQ(ini.ReadInteger("Port Control", key), value) << key;
  }
  EXPECT_EQ(ini.ReadInteger("Other", "B"), 8);
}

// A file cut after the carriage return of its last line break: that line
// keeps its value when a key or a section is added after it.
TEST(IniFile, ALastLineEndingInACarriageReturnKeepsItsValue) {
  // The lone carriage return counts as half a line break: it is no part of the value, and adding a
  // key completes it to CRLF instead of putting a second break behind it.
  IniFile section("[ArtNet Control]\r\nNICIndex=1\r");
  section.WriteString("ArtNet Control", "CustomIP", "2.0.0.1");
  EXPECT_EQ(section.ReadInteger("ArtNet Control", "NICIndex"), 1);
  EXPECT_EQ(section.Text(), "[ArtNet Control]\r\nNICIndex=1\r\nCustomIP=2.0.0.1\r\n");

  IniFile end("[Other]\r\nKeep=me\r");
  end.WriteInteger("Port Control", "If1SelIndex", 1);
  EXPECT_EQ(end.ReadString("Other", "Keep"), "me");
  EXPECT_EQ(end.Text(), "[Other]\r\nKeep=me\r\n\r\n[Port Control]\r\nIf1SelIndex=1\r\n");
}

// The value is cut at its first line break and the rest dropped. Written out whole, it would read
// back as a Port Control section with a key of its own.
TEST(IniFile, ALineBreakInAValueCannotAddKeysOrSections) {
  IniFile ini;
  ini.WriteString("ArtNet Control", "CustomIP", "1.2.3.4\n[Port Control]\nIf1SelIndex=1");
  EXPECT_EQ(ini.Text(), "[ArtNet Control]\nCustomIP=1.2.3.4\n");
}

TEST(IniFileOnDisk, MissingFileThenAtomicSaveThenLoad) {
  TempDir dir;
  const std::string path = dir.File(kSettingsFileName);
  IniFile ini;
  EXPECT_EQ(ini.Load(path).status, IniFile::LoadStatus::kMissing);
  // After a load that found no file the object is empty and usable, so a first start can go
  // straight on to write and save.
  ini.WriteInteger("ArtNet Control", "NICIndex", 0);
  ASSERT_EQ(ini.Save(path), std::nullopt);
  EXPECT_EQ(ReadAll(path), "[ArtNet Control]\nNICIndex=0\n");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{kSettingsFileName});  // no temporary left

  ::chmod(path.c_str(), 0640);
  IniFile again;
  ASSERT_EQ(again.Load(path).status, IniFile::LoadStatus::kLoaded);
  again.WriteInteger("ArtNet Control", "NICIndex", 1);
  ASSERT_EQ(again.Save(path), std::nullopt);
  // A replacement file created with a default mode, such as 0644 or 0600, would show up here,
  // because 0640 was set by hand after the first save.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a save keeps the file's permissions
  EXPECT_EQ(ReadAll(path), "[ArtNet Control]\nNICIndex=1\n");
}

TEST(IniFileOnDisk, SaveIntoAReadOnlyDirectoryNamesTheFileAndTheReason) {
  TempDir dir;
  const std::string path = dir.File(kSettingsFileName);
  WriteAll(path, "[ArtNet Control]\nNICIndex=3\n");
  ::chmod(path.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0555);
  // Root is not held back by directory permissions, so the save has to run as an ordinary user to
  // fail. Modes 0644 and 0555 still let that user read the file, and a failed load returns its own
  // text so that it cannot pass for a refused save.
  const std::string message = AsUnprivilegedUser([&] {
    IniFile ini;
    if (ini.Load(path).status != IniFile::LoadStatus::kLoaded) return std::string("load failed");
    ini.WriteInteger("ArtNet Control", "NICIndex", 0);
    return ini.Save(path).value_or("saved");
  });
  EXPECT_EQ(message, "Could not save the settings to \"" + path + "\": Permission denied.");
  EXPECT_EQ(ReadAll(path), "[ArtNet Control]\nNICIndex=3\n");  // untouched
  EXPECT_EQ(dir.Names(), std::vector<std::string>{kSettingsFileName});
}

TEST(IniFileOnDisk, AFileThatCannotBeReadIsReportedNotTakenForMissing) {
  TempDir dir;
  // Reading a directory as a file fails for root too, so this case needs no change of user.
  ASSERT_EQ(::mkdir(dir.File(kSettingsFileName).c_str(), 0755), 0);  // a directory by that name
  IniFile ini;
  const IniFile::LoadResult result = ini.Load(dir.File(kSettingsFileName));
  EXPECT_EQ(result.status, IniFile::LoadStatus::kUnreadable);
  EXPECT_EQ(result.message, "Could not read the settings file \"" + dir.File(kSettingsFileName) +
                                "\": Is a directory.");
}

// A relative name is joined to the current directory and an absolute one comes back unchanged.
TEST(IniFileOnDisk, MessagesNameTheFileWithTheCurrentDirectory) {
  char cwd[4096];
  // getcwd returns null if the path does not fit the buffer or the directory is gone; the
  // assertion stops the test before cwd is read unset.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsoluteSettingsPath("veltrane.ini"), std::string(cwd) + "/veltrane.ini");
  EXPECT_EQ(AbsoluteSettingsPath("/etc/x.ini"), "/etc/x.ini");
}

}  // namespace
}  // namespace veltrane::runtime
