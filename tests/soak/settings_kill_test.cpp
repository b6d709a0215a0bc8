// SPDX-License-Identifier: MIT
// The gateway killed (SIGKILL) while it saves veltrane.ini never leaves a
// torn file: after every kill the file is either exactly what it was or
// exactly what a complete save writes, and temporary files a kill leaves
// behind do not disturb the next start or save.
//
// The file has many lines the gateway does not know (which it must keep), so
// a save takes long enough to be hit. The kills come at spread delays after
// the close request (anywhere in the close, reading and rewriting included)
// and after the save's temporary file appears (inside the write). The close
// request is the window system's (WM_DELETE_WINDOW under Xvfb); SIGTERM would
// do the same (it closes the window), SIGKILL is the one that cannot be caught.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/soak/gateway_under_test.h"

namespace veltrane::soak {
namespace {

using namespace std::chrono_literals;

constexpr int kKills = 16;
constexpr int kPairs = kKills / 2;
constexpr int kUnknownLines = 40000;  // about 1.7 MB: a save takes some tens of milliseconds

// Written by hand: spaces around "=", hexadecimal values and a missing key,
// so a save (which writes "key=decimal" and adds If4ModeIndex) changes it.
std::string OriginalIni() {
  std::string ini =
      "; settings of the rig, kept by hand\n"
      "[ArtNet Control]\n"
      "NICIndex = 0x0\n"
      "SubnetIndex=$0\n"
      "NetworkIndex=0\n"
      "CustomIP=10.1.2.3\n"
      "CustomSubnet=255.255.0.0\n"
      "[Port Control]\n"
      "Uni1OutIndex=0x1\nUni1InIndex=0x5\nUni2OutIndex=2\nUni2InIndex=6\n"
      "Uni3OutIndex=3\nUni3InIndex=7\nUni4OutIndex=4\nUni4InIndex=8\n"
      "If1SelIndex=0\nIf2SelIndex=0\nIf3SelIndex=0\nIf4SelIndex=0\n"
      "If1ModeIndex=0\nIf2ModeIndex=0\nIf3ModeIndex=0\n"
      "[Cue Notes]\n";
  char line[80];
  for (int i = 0; i < kUnknownLines; ++i) {
    std::snprintf(line, sizeof line, "Note%06d=dimmer check row %d, left to right\n", i, i % 97);
    ini += line;
  }
  return ini;
}

const char* const kKeys[] = {
    "NICIndex",     "SubnetIndex",  "NetworkIndex", "CustomIP",     "CustomSubnet", "Uni1OutIndex",
    "Uni1InIndex",  "Uni2OutIndex", "Uni2InIndex",  "Uni3OutIndex", "Uni3InIndex",  "Uni4OutIndex",
    "Uni4InIndex",  "If1SelIndex",  "If2SelIndex",  "If3SelIndex",  "If4SelIndex",  "If1ModeIndex",
    "If2ModeIndex", "If3ModeIndex", "If4ModeIndex"};

int CountKey(const std::string& file, const std::string& key) {
  int found = 0;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) ++found;
  }
  return found;
}

std::vector<std::string> TempFiles(const TempDir& dir) {
  std::vector<std::string> temps;
  for (const auto& name : dir.Names()) {
    if (name.rfind(".veltrane.ini.", 0) == 0) temps.push_back(name);
  }
  return temps;
}

// Watches the directory for the save's temporary file.
class TempFileWatch {
 public:
  explicit TempFileWatch(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~TempFileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Clear() {
    alignas(inotify_event) char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  // Waits for a new ".veltrane.ini.*" file; false after `limit`.
  bool WaitCreated(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (Clock::now() < end) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && std::string(e->name).rfind(".veltrane.ini.", 0) == 0) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

TEST(SettingsKill, AKillDuringTheSaveLeavesTheOldOrTheNewFileWhole) {
  std::string why;
  ASSERT_TRUE(testing::InPrivateNetns(&why)) << why;
  const std::string original = OriginalIni();
  GatewaySetup setup;
  setup.x11 = true;
  setup.devices = "1";
  setup.ini = original;
  GatewayUnderTest g(setup);
  ASSERT_TRUE(g.Prepare(&why)) << why;
  TempFileWatch watch(g.dir().path());

  // One complete save: what every completed save writes, and how long it takes.
  ASSERT_TRUE(g.Start(&why)) << why;
  ASSERT_TRUE(Eventually(30s, [&] { return g.x11().MainWindow("Veltrane").has_value(); }))
      << g.Log();
  watch.Clear();
  const auto close_sent = Clock::now();
  ASSERT_TRUE(g.RequestClose());
  ASSERT_TRUE(watch.WaitCreated(30s));
  const auto temp_seen = Clock::now();
  ASSERT_EQ(g.process().WaitExit(30s), 0) << g.Log();
  const auto ended = Clock::now();
  const std::string saved = veltrane::testing::ReadAll(g.ini_path());
  ASSERT_NE(saved, original);
  for (const char* key : kKeys) EXPECT_EQ(CountKey(saved, key), 1) << key;
  for (const char* kv : {"NICIndex=0\n", "CustomIP=10.1.2.3\n", "CustomSubnet=255.255.0.0\n",
                         "Uni1OutIndex=1\n", "Uni1InIndex=5\n", "If4ModeIndex=0\n"}) {
    EXPECT_NE(saved.find(kv), std::string::npos) << kv;
  }
  // The lines the gateway does not know are kept, byte for byte.
  const auto notes = original.find("[Cue Notes]\n");
  EXPECT_NE(saved.find(original.substr(notes)), std::string::npos);
  EXPECT_TRUE(TempFiles(g.dir()).empty());
  const auto until_temp = temp_seen - close_sent;
  const auto whole = ended - close_sent;
  std::printf("a complete close: temporary file after %.1f ms, process gone after %.1f ms\n",
              std::chrono::duration<double, std::milli>(until_temp).count(),
              std::chrono::duration<double, std::milli>(whole).count());

  int old_files = 0;
  int new_files = 0;
  std::size_t temps_left = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    veltrane::testing::WriteAll(g.ini_path(), original);
    ASSERT_TRUE(g.Start(&why)) << why;
    ASSERT_TRUE(Eventually(30s, [&] { return g.x11().MainWindow("Veltrane").has_value(); }))
        << g.Log();
    watch.Clear();
    const std::size_t temps_before = TempFiles(g.dir()).size();
    ASSERT_TRUE(g.RequestClose());
    // Even kills: spread over the whole close; odd ones: spread over the
    // write, counted from the temporary file's appearance.
    const int pair = i / 2;  // the two kills of a pair share a point
    const double share = static_cast<double>(pair) / kPairs;
    if (i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(whole) * share);
    } else {
      if (!watch.WaitCreated(30s)) ADD_FAILURE() << "no save started";
      std::this_thread::sleep_for(std::chrono::duration<double>(whole - until_temp) * share);
    }
    g.process().Signal(SIGKILL);
    const int status = g.process().WaitExit(30s);
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;

    const std::string file = veltrane::testing::ReadAll(g.ini_path());
    const std::size_t temps_after = TempFiles(g.dir()).size();
    if (file == original) {
      ++old_files;
    } else {
      ++new_files;
      EXPECT_EQ(file, saved) << "neither the old nor the new file, " << file.size() << " bytes";
      // A save that got as far as the rename leaves no temporary file.
      EXPECT_EQ(temps_after, temps_before);
    }
    temps_left = temps_after;
  }
  std::printf(
      "%d kills: the old file %d times, the new one %d times; %zu temporary files left by "
      "kills inside the write\n",
      kKills, old_files, new_files, temps_left);
  ::testing::Test::RecordProperty("kills", std::to_string(kKills));
  // Unless some kill landed inside a write, this proved nothing.
  EXPECT_GT(temps_left, 0u);

  // The leftovers do not disturb the next run: it starts, loads and saves.
  veltrane::testing::WriteAll(g.ini_path(), original);
  ASSERT_TRUE(g.Start(&why)) << why;
  ASSERT_TRUE(Eventually(30s, [&] { return g.x11().MainWindow("Veltrane").has_value(); }));
  ASSERT_TRUE(g.RequestClose());
  EXPECT_EQ(g.process().WaitExit(30s), 0) << g.Log();
  EXPECT_EQ(veltrane::testing::ReadAll(g.ini_path()), saved);
  EXPECT_EQ(g.SanitizerReports(), "");
}

}  // namespace
}  // namespace veltrane::soak
