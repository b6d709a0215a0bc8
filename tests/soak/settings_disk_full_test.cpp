// SPDX-License-Identifier: MIT
// The settings file's disk is full when the window closes: the program tells
// the user in a message window (over the main window, which waits for it to
// be read), veltrane.ini is still the old file, byte for byte, with no
// temporary file left beside it, and once the message is closed the program
// ends normally. On the same disk with room the close saves and shows
// nothing.
//
// The disk is a small tmpfs mounted in a mount namespace of the test's own
// (nothing outside sees it), filled up while the window is open: once with
// data (the save's write is refused) and once with empty files (no inode
// left for the save's temporary file). The message's words are not read
// here (Qt copies a message box's text only on Windows); the window tests
// check them.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Written by hand (hexadecimal, spaces, keys missing, lines the program does
// not know): any save would change it.
constexpr char kOriginalIni[] =
    "; rig A, kept by hand\n"
    "[ArtNet Control]\n"
    "NICIndex = 0x0\n"
    "NetworkIndex=0\n"
    "[Port Control]\n"
    "Uni1OutIndex=3\n"
    "[Cue Notes]\n"
    "Note1=front wash first\n";

// Writes to the file system at `dir` until it refuses; the refusal's errno.
int FillWithData(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string block(4096, 'x');
  int err = 0;
  for (int i = 0; i < 100000 && err == 0; ++i) {  // far beyond the disk's size
    if (::write(fd, block.data(), block.size()) < 0) err = errno;
  }
  ::close(fd);
  return err;
}

// Makes empty files at `dir` until no more can be made; the refusal's errno.
int FillWithFiles(const std::string& dir) {
  for (int i = 0; i < 100000; ++i) {
    const int fd = ::open((dir + "/filler" + std::to_string(i)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
  }
  return 0;
}

// The save's temporary files in `dir`, one name a line.
std::string SaveLeftovers(const std::string& dir) {
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(".veltrane.ini.", 0) == 0) found += e->d_name + "\n"s;
    }
    ::closedir(d);
  }
  return found;
}

struct Disk {
  const char* name;
  const char* tmpfs_options;
  int (*fill)(const std::string& dir);  // null: the disk keeps its room
};

void PrintTo(const Disk& disk, std::ostream* os) {
  *os << disk.name;
}

// A tmpfs on `dir` for as long as the object lives.
class Tmpfs {
 public:
  Tmpfs(std::string dir, const char* options) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0700);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

class SettingsDiskFull : public ::testing::TestWithParam<Disk> {};

TEST_P(SettingsDiskFull, WhenFullTheUserIsToldAndTheOldFileStaysWhole) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  // Mounts made from here on are this process's and its children's only.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);

  GatewaySetup setup;
  setup.x11 = true;
  setup.devices = "1";
  setup.ini = kOriginalIni;
  setup.work_dir = "disk";
  GatewayUnderTest g(setup);
  Tmpfs disk(g.work_path(), GetParam().tmpfs_options);
  ASSERT_TRUE(disk.mounted()) << disk.error();
  ASSERT_TRUE(g.Prepare(&why)) << why;
  ASSERT_TRUE(g.Start(&why)) << why;
  std::optional<TopWindow> main_window;
  ASSERT_TRUE(Eventually(30s, [&] {
    return (main_window = g.x11().MainWindow("Veltrane")).has_value();
  })) << g.Log();

  const bool full = GetParam().fill != nullptr;
  if (full) {
    ASSERT_EQ(GetParam().fill(g.work_path()), ENOSPC);
  }
  ASSERT_TRUE(g.x11().RequestClose(main_window->id));

  // A message window over the main window, or the end of the program.
  std::optional<TopWindow> message;
  Eventually(30s, [&] {
    for (const TopWindow& w : g.x11().TopLevels()) {
      if (w.viewable && w.transient_for == main_window->id) message = w;
    }
    return message.has_value() || !g.process().Running();
  });
  if (!full) {
    EXPECT_FALSE(message) << "a window over the main window although the save had room: '"
                          << (message ? message->name : "") << "'\n"
                          << g.Log();
    EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
    const std::string saved = veltrane::testing::ReadAll(g.ini_path());
    EXPECT_NE(saved.find("NICIndex=0\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Note1=front wash first\n"), std::string::npos) << saved;
  } else {
    ASSERT_TRUE(message) << "no message about the failed save\n" << g.Log();
    EXPECT_EQ(message->name, "Veltrane");
    EXPECT_TRUE(g.process().Running()) << "the program did not wait for the message to be read";
    EXPECT_EQ(veltrane::testing::ReadAll(g.ini_path()), kOriginalIni);
    // Read and closed: the program ends as after any close.
    ASSERT_TRUE(g.x11().RequestClose(message->id));
    EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
    EXPECT_EQ(veltrane::testing::ReadAll(g.ini_path()), kOriginalIni);
  }
  EXPECT_EQ(g.SanitizerReports(), "");
  EXPECT_EQ(SaveLeftovers(g.work_path()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Disks, SettingsDiskFull,
    ::testing::Values(Disk{"room", "size=1m,mode=0700", nullptr},
                      Disk{"no_space_for_data", "size=64k,mode=0700", FillWithData},
                      Disk{"no_inode_left", "size=1m,nr_inodes=16,mode=0700", FillWithFiles}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace veltrane::soak
