// SPDX-License-Identifier: MIT
// The device keeper over a fake library and a stepped clock: each port's
// state through the events that move it (a table of transitions), the line
// each change gives, once, and the retries of a device that would not open.
#include "runtime/device_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/health.h"
#include "tests/ports/fake_driver_library.h"

namespace veltrane::runtime {
namespace {

using ::testing::HasSubstr;
using Event = ports::LibraryMessage::Event;

// The expected log lines below spell the serials out, so a change here has to be made there too.
constexpr char kDevice1[] = "VTX0000000000001";
constexpr char kDevice2[] = "VTX0000000000002";

// A keeper with everything it needs, built by hand instead of as a gtest fixture so that the table
// test can make a new one for each row. Its callbacks capture `this`, so an object must stay where
// it was built.
class Keeper {
 public:
  explicit Keeper(bool keep_trying = true)
      : keeper(ports, config, keep_trying,
               {.log =
                    [this](const std::string& line, LogPriority priority) {
                      // The priority is kept beside the text, since tests check that a line is a
                      // warning as well as what it says.
                      lines.push_back({priority, line});
                    },
                .message = [this](std::string m) { messages.push_back(std::move(m)); },
                .changed = [this] { ++changes; }}) {
    keeper.Start(clock.Now());
    keeper.StartTelling();
  }

  // Port 1 (or `port`) wants `serial` in `mode`, as a user's choice.
  void Want(const std::string& serial, int mode = 0, int port = 1) {
    // The choice goes into the config first, because Bind is given just the port and the time.
    // Tests fill library.connected directly, without an event, so the device list is refreshed
    // before the bind.
    config.port(port).device = serial;
    config.port(port).mode = mode;
    keeper.RefreshDevices();
    (void)keeper.Bind(port, clock.Now());
  }
  // The fake's list changes before the keeper hears of it, so the keeper finds the new device when
  // it looks.
  void Plug(const std::string& serial) {
    library.connected.push_back(serial);
    keeper.OnInterfaceChange(clock.Now());
  }
  void Unplug(const std::string& serial) {
    library.Unplug(serial);
    keeper.OnInterfaceChange(clock.Now());
  }
  // Sends the message alone: the fake's connected devices stay as they were, and a row that needs
  // both has to change both.
  void Tell(Event event, const std::string& serial, const std::string& path) {
    ports::LibraryMessage m;
    m.event = event;
    m.serial = serial;
    m.path = path;
    m.text = path + ": a line of the library";
    keeper.OnLibraryMessage(m);
  }
  // The keeper is handed the time with each call, so moving the clock does nothing until RunDue
  // gets the new time.
  void Step(std::chrono::seconds by) {
    clock.Advance(by);
    keeper.RunDue(clock.Now());
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& [priority, line] : lines) {
      // Lines passed on from the library are left out, so the count covers what the keeper itself
      // warns about.
      if (priority == LogPriority::kWarning && !line.starts_with("driver library:")) {
        out.push_back(line);
      }
    }
    return out;
  }

  ports::testing::FakeDriverLibrary library;
  dmx::PortFrames frames;
  // Takes references to library and frames, so it is declared after both; members are built in the
  // order they are declared.
  ports::PortManager ports{library, frames};
  config::NodeConfig config;
  ManualClock clock;
  std::vector<std::pair<LogPriority, std::string>> lines;
  std::vector<std::string> messages;
  int changes = 0;
  // Declared last, so that the ports, the config and the vectors its callbacks fill exist before
  // it and are destroyed after it.
  DeviceKeeper keeper;
};

// One row: the steps run on a new Keeper, then port 1 is compared with the state, the detail and
// the line. What the detail holds depends on the state: the other port, the reason of a refusal or
// a device path, and nothing when bound.
struct Transition {
  const char* name;
  std::function<void(Keeper&)> steps;
  DeviceState state;
  const char* detail;
  // The last line about port 1, or "" when the steps tell nothing new.
  const char* line;
};

TEST(DeviceKeeper, EachEventMovesThePortsStateAndTellsItOnce) {
  const std::vector<Transition> cases = {
      {"no device wanted", [](Keeper&) {}, DeviceState::kNone, "", ""},
      {"a connected device binds",
       [](Keeper& k) {
         // Connected before it is wanted, so the user's own bind succeeds and the line does not
         // say "bound again".
         k.library.connected = {kDevice1};
         k.Want(kDevice1, 6);
       },
       DeviceState::kBound, "",
       "port 1: device VTX0000000000001 in mode 6: PC Out -> DMX Out & DMX In -> PC In"},
      {"a serial not connected waits", [](Keeper& k) { k.Want(kDevice1); }, DeviceState::kWaiting,
       "", "port 1: device VTX0000000000001 is not connected; it is bound when it appears"},
      {"the waited-for device plugged in binds again",
       [](Keeper& k) {
         // Wanted before it is plugged in, so the port waits first. The line says "bound again"
         // although the port had no device before: the keeper made this bind, not the user.
         k.Want(kDevice1, 2);
         k.Plug(kDevice1);
       },
       DeviceState::kBound, "",
       "port 1: bound again to device VTX0000000000001 in mode 2: PC Out -> DMX Out"},
      {"a device another port has waits for it",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         // The arguments are mode 0, then port 2. Port 2 must ask first, so that port 1 finds the
         // device taken.
         k.Want(kDevice1, 0, 2);
         k.Want(kDevice1, 0, 1);
       },
       DeviceState::kWaiting, "port 2",
       "port 1: device VTX0000000000001 is on port 2; this port stays unbound"},
      {"a device that refuses the link failed",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         // The device is listed but refuses its link, which makes the port failed; a device
         // missing from the list would leave it waiting.
         k.library.refuse_open = {kDevice1};
         k.Want(kDevice1);
       },
       DeviceState::kFailed, "the device refused the request",
       "port 1: device VTX0000000000001 could not be opened (the device refused the request); "
       "the port is not bound and waits for it"},
      {"a widget that takes no data is hung",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         k.Want(kDevice1);
         k.Tell(Event::kHung, kDevice1, "/dev/ttyUSB0");
       },
       DeviceState::kHung, "/dev/ttyUSB0",
       "port 1: device VTX0000000000001 takes no data (hung?) at /dev/ttyUSB0; its DMX output "
       "is held until it does"},
      {"a hung widget that takes data again is bound",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         k.Want(kDevice1);
         k.Tell(Event::kHung, kDevice1, "/dev/ttyUSB0");
         k.Tell(Event::kTakesData, kDevice1, "/dev/ttyUSB0");
       },
       DeviceState::kBound, "",
       "port 1: device VTX0000000000001 takes data again; device VTX0000000000001 in mode 0: "
       "Standby"},
      {"a node the library may not open: no-permission",
       [](Keeper& k) {
         k.Want(kDevice1);
         // The message has a path but no serial, so the state has to reach port 1 because its
         // device is missing, not through a matching serial.
         k.Tell(Event::kNoPermission, "", "/dev/pts/7");
       },
       DeviceState::kNoPermission, "/dev/pts/7",
       "port 1: device VTX0000000000001 is not connected: /dev/pts/7 may not be opened "
       "(permission denied); it is tried again every second"},
      {"the node opened at last: bound",
       [](Keeper& k) {
         k.Want(kDevice1);
         k.Tell(Event::kNoPermission, "", "/dev/pts/7");
         k.library.connected = {kDevice1};
         // The same path now comes with the serial that the refusal lacked. The interface change
         // after it brings the time, which OnLibraryMessage is not given.
         k.Tell(Event::kFound, kDevice1, "/dev/pts/7");
         k.keeper.OnInterfaceChange(k.clock.Now());
       },
       DeviceState::kBound, "",
       "port 1: bound again to device VTX0000000000001 in mode 0: Standby"},
      {"a bound device unplugged waits",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         k.Want(kDevice1);
         k.Unplug(kDevice1);
       },
       DeviceState::kWaiting, "",
       "port 1: released, its device VTX0000000000001 went away; it is bound again when it "
       "comes back"},
      {"a hung device unplugged and back is bound, not hung",
       [](Keeper& k) {
         k.library.connected = {kDevice1};
         k.Want(kDevice1);
         k.Tell(Event::kHung, kDevice1, "/dev/ttyUSB0");
         // Unplugging has to clear the hung state; if it stayed, the device would come back bound
         // but still reported as hung.
         k.Unplug(kDevice1);
         k.Plug(kDevice1);
       },
       DeviceState::kBound, "",
       "port 1: bound again to device VTX0000000000001 in mode 0: Standby"},
  };
  for (const Transition& c : cases) {
    SCOPED_TRACE(c.name);
    Keeper k;
    c.steps(k);
    const DeviceStatus s = k.keeper.Status(1);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.detail, c.detail);
    std::string last;
    for (const auto& [priority, line] : k.lines) {
      // The prefix keeps out port 2's lines and the library's, and each match replaces the one
      // before, so the last stays.
      if (line.starts_with("port 1: ")) last = line;
    }
    EXPECT_EQ(last, c.line);
    // Every line of a port's state comes once: no two alike in a row.
    std::vector<std::string> port_lines;
    for (const auto& [priority, line] : k.lines) {
      if (line.starts_with("port 1: ")) port_lines.push_back(line);
    }
    // adjacent_find returns end() when no two neighbours are equal. The same line may still come
    // back later, after a different one.
    EXPECT_EQ(std::adjacent_find(port_lines.begin(), port_lines.end()), port_lines.end());
    // Off air is a warning; on air is not.
    const bool off_air = c.state != DeviceState::kNone && c.state != DeviceState::kBound;
    // Rows with an empty line have nothing to look up, and the search result could not be
    // dereferenced.
    if (*c.line != '\0') {
      const auto& told = *std::find_if(k.lines.rbegin(), k.lines.rend(),
                                       [&](const auto& l) { return l.second == c.line; });
      EXPECT_EQ(told.first == LogPriority::kWarning, off_air);
    }
    // The result is a port number, with 0 for none. A port that wants no device does not count as
    // off air, and in the row with two ports port 2 is bound, so the answer is still 1.
    EXPECT_EQ(k.keeper.FirstNotBound(), off_air ? 1 : 0);
  }
}

TEST(DeviceKeeper, ADeviceThatWouldNotOpenIsTriedAgainUntilItDoes) {
  Keeper k;
  k.library.connected = {kDevice1};
  k.library.refuse_open = {kDevice1};
  k.Want(kDevice1, 6);
  ASSERT_EQ(k.keeper.Status(1).state, DeviceState::kFailed);
  // The clock has not moved since the refusal, so the first retry is due one full interval from
  // now.
  ASSERT_EQ(k.keeper.NextDeadline(), k.clock.Now() + DeviceKeeper::kRetryInterval);
  EXPECT_THAT(k.messages, ::testing::ElementsAre(HasSubstr("could not be opened")));

  // Before its time nothing is asked; at its time the library is asked
  // again, and a refusal again is not told again.
  k.library.calls.clear();
  // One second short of the deadline; the next step lands exactly on it, which shows that a retry
  // is due at its time and not just after it.
  k.Step(DeviceKeeper::kRetryInterval - std::chrono::seconds(1));
  EXPECT_TRUE(k.library.calls.empty());
  k.Step(std::chrono::seconds(1));
  EXPECT_THAT(k.library.calls, ::testing::Contains("OpenLink VTX0000000000001"));
  EXPECT_EQ(k.keeper.Status(1).state, DeviceState::kFailed);
  // Both counts are still those of the first refusal, so a device that keeps refusing does not
  // fill the log or repeat its message.
  EXPECT_EQ(k.Warnings().size(), 1U);
  EXPECT_EQ(k.messages.size(), 1U);

  // It answers now: bound, in its mode, and no more retries.
  k.library.refuse_open.clear();
  // One more interval is enough, so the failed retry must have set the next deadline.
  k.Step(DeviceKeeper::kRetryInterval);
  EXPECT_EQ(k.keeper.Status(1).state, DeviceState::kBound);
  // Mode 6 was asked for before the first refusal and has to survive both failed attempts.
  EXPECT_EQ(k.ports.PortMode(1), 6);
  EXPECT_EQ(k.lines.back().second,
            "port 1: bound again to device VTX0000000000001 in mode 6: PC Out -> DMX Out & DMX In "
            "-> PC In");
  // A bound port leaves nothing to retry, and so no deadline to wake up for.
  EXPECT_FALSE(k.keeper.NextDeadline().has_value());
}

TEST(DeviceKeeper, AWindowLeavesTheDeviceToTheUser) {
  Keeper k(/*keep_trying=*/false);
  k.library.connected = {kDevice1};
  k.library.refuse_open = {kDevice1};
  k.Want(kDevice1);
  EXPECT_EQ(k.keeper.Status(1).state, DeviceState::kFailed);
  EXPECT_FALSE(k.keeper.NextDeadline().has_value());
  // The device would open now, so it is the keep_trying setting that keeps the port unbound after
  // the replug.
  k.library.refuse_open.clear();
  k.Unplug(kDevice1);
  k.Plug(kDevice1);
  EXPECT_FALSE(k.ports.Bound(1));
  // The failure ends with the unplugging: the port is waiting, even though its device is connected
  // again.
  EXPECT_EQ(k.keeper.Status(1).state, DeviceState::kWaiting);
}

TEST(DeviceKeeper, ALibraryMessageReachesTheLogWithItsPriority) {
  Keeper k;
  ports::LibraryMessage m;
  m.level = ports::LibraryMessage::Level::kError;
  // Names no serial or path, so it concerns no port and goes to the log with the library's prefix
  // and its own level.
  m.text = "control socket: Address in use";
  k.keeper.OnLibraryMessage(m);
  ASSERT_FALSE(k.lines.empty());
  EXPECT_EQ(k.lines.back(),
            std::pair(LogPriority::kError,
                      std::string("driver library: control socket: Address in use")));
}

TEST(DeviceKeeper, AModeTheDeviceRefusesLeavesTheOneItHas) {
  // A device whose link is gone refuses modes (kNotLinked): the port keeps
  // the mode the device has, and the log says so.
  Keeper k;
  k.library.connected = {kDevice1, kDevice2};
  k.Want(kDevice1, 6);
  // Drops the link while the device stays in the connected list, and sends no event, so the keeper
  // first learns of it from the refused mode.
  k.library.links.clear();
  // Changes the wish alone; ApplyMode then carries it to the device. After the refusal PortMode
  // still gives 6, so it reports the mode in force, not the one wanted.
  k.config.port(1).mode = 2;
  EXPECT_EQ(k.keeper.ApplyMode(1), ports::LibraryResult::kNotLinked);
  EXPECT_EQ(k.ports.PortMode(1), 6);
  EXPECT_THAT(k.Warnings().back(), HasSubstr("refused mode 2 (not open); it stays in mode 6"));
}

TEST(DeviceKeeper, TheHealthSaysWhichDeviceIsOffAir) {
  Health ok;
  ok.ok = true;
  ok.line = "Listening on UDP 6454 at 2.0.0.10 (art0)";
  ok.detail = "The node answers as 2.0.0.10 on adapter art0 (UDP port 6454 of every address).";
  // The result is a new Health: `ok` is used again below and has to be unchanged. A device off air
  // turns ok to false and replaces the line, while a bound one leaves the health good.
  const Health hung = WithDevice(ok, 3, {DeviceState::kHung, kDevice2, "/dev/ttyUSB1"});
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.line, "Port 3: device VTX0000000000002 takes no data (hung?) at /dev/ttyUSB1");
  EXPECT_THAT(hung.detail, HasSubstr("its DMX output is held"));
  EXPECT_TRUE(WithDevice(ok, 1, {DeviceState::kBound, kDevice1, ""}).ok);
  // The network's problem is told first.
  Health bad = ok;
  // The waiting device would have a line of its own, but a health that is already bad keeps the
  // one it has.
  bad.ok = false;
  bad.line = "Listening; art0 lacks 2.1.2.3";
  EXPECT_EQ(WithDevice(bad, 1, {DeviceState::kWaiting, kDevice1, ""}).line, bad.line);
}

}  // namespace
}  // namespace veltrane::runtime
