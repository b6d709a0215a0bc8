// SPDX-License-Identifier: MIT
// RDM through the exported C functions of libtarvex.so on virtual devices
// with emulated responders (tarvex_sim.h), the clock stepped by hand: sixty
// fixtures discovered while every DMX frame still goes out, requests and
// NACKs, a fixture that leaves, a device that goes mid-job.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ports/rdm_link.h"
#include "rdm/responder.h"
#include "rdm/wire.h"
#include "tarvex.h"
#include "tarvex_sim.h"

namespace {

namespace rdm = veltrane::rdm;

// Tests the exported RDM functions on one virtual device, kA, whose responders are emulated, with
// the library clock stopped. Starting a job returns a ticket; stepping the clock lets the line
// work on it, and tarvex_dispatch then calls OnRdm, which stores the result in the global
// outcomes, where Find looks it up by ticket. Run joins these steps into one bounded wait. SetUp
// empties the outcomes and notes the calling thread, and TearDown checks that each stored callback
// ran on it. The last test goes through the RdmLink class instead.
constexpr char kA[] = "TESTDEVICE00000A";

const unsigned char* S(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

struct Outcome {
  std::uint32_t ticket = 0;
  std::int32_t status = -1;
  std::vector<std::uint8_t> data;
  bool off_thread = false;
};
std::vector<Outcome> outcomes;
std::thread::id caller;

void OnRdm(void* context, std::uint32_t ticket, std::int32_t status, const unsigned char* data,
           std::int32_t length) {
  Outcome o{ticket, status, {}, std::this_thread::get_id() != caller};
  if (length > 0) o.data.assign(data, data + length);
  outcomes.push_back(o);
  // context is an optional counter; the sixty-fixture test passes one to show that its pointer
  // comes back and the job is reported once.
  if (context != nullptr) ++*static_cast<int*>(context);
}

// The first outcome with this ticket, or null. The pointer goes into the outcomes vector and may
// dangle once another outcome is added, so callers fetch it anew after each job. An error code
// such as -1 turns into a huge unsigned number and matches nothing.
const Outcome* Find(std::int32_t ticket) {
  for (const auto& o : outcomes) {
    if (o.ticket == static_cast<std::uint32_t>(ticket)) return &o;
  }
  return nullptr;
}

tarvex_sim_responder Responder(const char* uid, std::uint16_t footprint, std::uint16_t address) {
  tarvex_sim_responder r{};
  // Copied, not printed: GCC's truncation warning does not know every UID
  // text here fits.
  std::memcpy(r.uid, uid, std::min(std::strlen(uid), sizeof r.uid - 1));
  r.footprint = footprint;
  r.start_address = address;
  return r;
}

std::int32_t Add(const char* uid, std::uint16_t footprint, std::uint16_t address) {
  const tarvex_sim_responder r = Responder(uid, footprint, address);
  return tarvex_sim_rdm_add(kA, &r);
}

// Builds a complete request from a fixed source UID. The message is laid out in a buffer and only
// the n bytes BuildFrame reports are returned, so the vector's size can be passed on as the
// request length. Without data it is 26 bytes: 24 of header and 2 of checksum.
std::vector<std::uint8_t> Frame(rdm::Uid to, rdm::CommandClass cc, std::uint16_t pid,
                                std::vector<std::uint8_t> data = {}) {
  rdm::Message m;
  m.destination = to;
  m.source = rdm::Uid{0x7A70, 1};
  m.transaction = 3;
  m.port_or_response = 1;
  m.command_class = cc;
  m.pid = pid;
  m.data = data;
  rdm::FrameBuffer buf;
  const std::size_t n = rdm::BuildFrame(m, buf);
  return {buf.begin(), buf.begin() + static_cast<long>(n)};
}

class RdmAbiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the clock at 0 no frame goes out by itself; time advances only in tarvex_sim_step,
    // which keeps the frame counts repeatable.
    tarvex_sim_set_clock(0);
    ASSERT_EQ(tarvex_sim_reset(kA), 0);
    outcomes.clear();
    caller = std::this_thread::get_id();
  }
  void TearDown() override {
    for (const auto& o : outcomes)
      EXPECT_FALSE(o.off_thread) << "a procedure ran on another thread";
    tarvex_sim_reset(nullptr);
  }
  // Frame periods until `ticket` is reported (bounded).
  const Outcome* Run(std::int32_t ticket) {
    // A refused job shows up here as a number below 1. The check is not fatal, so the loop still
    // runs to its limit and returns null, which callers assert on.
    EXPECT_GT(ticket, 0);
    for (int i = 0; i < 1000 && Find(ticket) == nullptr; ++i) {
      tarvex_sim_step(1);
      tarvex_dispatch();
    }
    return Find(ticket);
  }
  std::int32_t Request(const std::vector<std::uint8_t>& f) {
    return tarvex_rdm_request(S(kA), f.data(), static_cast<std::int32_t>(f.size()), OnRdm, nullptr);
  }
};

TEST_F(RdmAbiTest, SixtyFixturesAreFoundWhileEveryFrameStillGoesOut) {
  for (int i = 1; i <= 60; ++i) {
    char uid[16];
    // The device parts run in steps of 3 from 0x103 (i = 1) to 0x1B4 (i = 60); the first is the
    // one looked for below.
    std::snprintf(uid, sizeof uid, "4154:%08X", 0x100 + i * 3);
    ASSERT_EQ(Add(uid, 4, 1), TARVEX_SIM_OK) << uid;
  }
  EXPECT_EQ(tarvex_sim_rdm_count(kA), 60);
  EXPECT_EQ(tarvex_rdm_capable(S(kA)), 1);
  EXPECT_EQ(tarvex_rdm_capable(S("NOSUCHDEVICE0000")), -1);

  std::array<unsigned char, TARVEX_FRAME_LEN> out{}, in{};
  ASSERT_EQ(OpenLink(S(kA), out.data(), in.data()), 0);
  ASSERT_EQ(SetInterfaceMode(S(kA), 2), 0);
  int calls = 0;
  const std::int32_t ticket = tarvex_rdm_discover(S(kA), 0, OnRdm, &calls);
  ASSERT_GT(ticket, 0);
  // Each frame period the program changes its output; the line carries the
  // change in the same period though a discovery runs.
  int frames_during = 0;
  for (int i = 0; i < 1000 && Find(ticket) == nullptr; ++i) {
    // The value wraps to 0 after 255, but successive frames still differ, so a repeated old frame
    // would be caught.
    out[0] = static_cast<unsigned char>(i + 1);
    // Dispatched before the step so that the change is taken up in time for this period's frame;
    // the second dispatch below delivers a finished discovery.
    tarvex_dispatch();
    tarvex_sim_step(1);
    std::array<unsigned char, TARVEX_FRAME_LEN> line{};
    ASSERT_EQ(tarvex_sim_get_output(kA, line.data()), 0);
    ASSERT_EQ(line[0], out[0]) << "frame " << i;
    tarvex_dispatch();
    if (Find(ticket) == nullptr) ++frames_during;
  }
  const Outcome* done = Find(ticket);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(done->status, TARVEX_RDM_RESPONSE);
  ASSERT_EQ(done->data.size(), 60U * 6);
  EXPECT_EQ(rdm::FormatUid(rdm::UidFromBytes(done->data)), "4154:00000103");
  // A discovery of sixty is many frames long: the DMX went on through them.
  EXPECT_GT(frames_during, 10);
  tarvex_sim_responder r{};
  ASSERT_EQ(tarvex_sim_rdm_get(kA, "4154:00000103", &r), TARVEX_SIM_OK);
  EXPECT_EQ(r.muted, 1);
}

TEST_F(RdmAbiTest, RequestsSetAndNackAsTheFixtureSays) {
  ASSERT_EQ(Add("4154:00000001", 6, 1), TARVEX_SIM_OK);
  EXPECT_EQ(Add("4154:00000001", 6, 1), TARVEX_SIM_REFUSED);
  EXPECT_EQ(Add("4154:00000002", 6, 0), TARVEX_SIM_BAD_ARGUMENT);
  const rdm::Uid fixture{0x4154, 1};

  const Outcome* o = Run(
      Request(Frame(fixture, rdm::CommandClass::kSet, rdm::pid::kDmxStartAddress, {0x00, 0x2A})));
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->status, TARVEX_RDM_RESPONSE);
  rdm::ParsedFrame p = rdm::ParseFrame(o->data);
  ASSERT_EQ(p.error, rdm::FrameError::kNone);
  EXPECT_EQ(p.message.response_type(), rdm::ResponseType::kAck);
  tarvex_sim_responder r{};
  ASSERT_EQ(tarvex_sim_rdm_get(kA, "4154:00000001", &r), TARVEX_SIM_OK);
  EXPECT_EQ(r.start_address, 42);

  // The operator renames it at the fixture; the line says so.
  std::snprintf(r.label, sizeof r.label, "%s", "Spot 3");
  // r still holds the record read above, so the update sends it back whole, with only label and
  // identify changed.
  r.identify = 1;
  ASSERT_EQ(tarvex_sim_rdm_update(kA, &r), TARVEX_SIM_OK);
  o = Run(Request(Frame(fixture, rdm::CommandClass::kGet, rdm::pid::kDeviceLabel)));
  ASSERT_NE(o, nullptr);
  p = rdm::ParseFrame(o->data);
  EXPECT_EQ(std::string(p.message.data.begin(), p.message.data.end()), "Spot 3");

  o = Run(Request(Frame(fixture, rdm::CommandClass::kGet, 0x8888)));
  ASSERT_NE(o, nullptr);
  p = rdm::ParseFrame(o->data);
  // A NACK is still a response from the fixture; its reason code is the first two data bytes, high
  // byte first.
  EXPECT_EQ(p.message.response_type(), rdm::ResponseType::kNackReason);
  EXPECT_EQ(rdm::ReadU16Be(p.message.data, 0),
            static_cast<std::uint16_t>(rdm::NackReason::kUnknownPid));

  o = Run(Request(Frame(rdm::Uid{0x4154, 9}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo)));
  ASSERT_NE(o, nullptr);
  // No responder has this UID, so nothing answers, unlike the NACK above.
  EXPECT_EQ(o->status, TARVEX_RDM_NO_RESPONSE);
  EXPECT_TRUE(o->data.empty());

  // Arguments that are no request.
  const auto f = Frame(fixture, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo);
  // One byte short of the 26-byte frame, so the checksum is cut.
  EXPECT_EQ(tarvex_rdm_request(S(kA), f.data(), 25, OnRdm, nullptr), -2);
  EXPECT_EQ(tarvex_rdm_request(S(kA), f.data(), 26, nullptr, nullptr), -2);
  EXPECT_EQ(tarvex_rdm_request(S("NOSUCHDEVICE0000"), f.data(), 26, OnRdm, nullptr), -1);
}

TEST_F(RdmAbiTest, AFixtureThatLeavesLeavesTheTable) {
  for (const char* uid : {"4154:00000001", "4154:00000002", "4154:00000003"}) {
    ASSERT_EQ(Add(uid, 1, 1), TARVEX_SIM_OK);
  }
  const Outcome* o = Run(tarvex_rdm_discover(S(kA), 0, OnRdm, nullptr));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->data.size(), 18U);
  ASSERT_EQ(tarvex_sim_rdm_remove(kA, "4154:00000002"), TARVEX_SIM_OK);
  EXPECT_EQ(tarvex_sim_rdm_remove(kA, "4154:00000002"), TARVEX_SIM_NO_DEVICE);
  o = Run(tarvex_rdm_discover(S(kA), 1, OnRdm, nullptr));
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->data.size(), 12U);
  // Skips the first 6-byte UID. The second is now 3, so 2 left the table.
  EXPECT_EQ(rdm::FormatUid(rdm::UidFromBytes(std::span(o->data).subspan(6))), "4154:00000003");
}

TEST_F(RdmAbiTest, JobsOfADeviceThatGoesEndAsGone) {
  ASSERT_EQ(Add("4154:00000001", 1, 1), TARVEX_SIM_OK);
  const std::int32_t first = tarvex_rdm_discover(S(kA), 0, OnRdm, nullptr);
  const std::int32_t second = tarvex_rdm_discover(S(kA), 1, OnRdm, nullptr);
  ASSERT_GT(second, first);
  // Neither job has had a frame period yet, so both are still open when the device goes.
  ASSERT_EQ(tarvex_sim_unplug(kA), 0);
  tarvex_dispatch();
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(Find(first)->status, TARVEX_RDM_GONE);
  EXPECT_EQ(Find(second)->status, TARVEX_RDM_GONE);
  // Nothing more comes for them.
  tarvex_sim_step(5);
  tarvex_dispatch();
  EXPECT_EQ(outcomes.size(), 2U);
}

// The binding of ports/rdm_link.h over the same calls.
namespace binding {

using veltrane::ports::RdmLink;
using veltrane::ports::RdmStatus;

veltrane::ports::InterfaceSerial Serial(const char* text) {
  veltrane::ports::InterfaceSerial s{};
  std::memcpy(s.data(), text, s.size());
  return s;
}

TEST_F(RdmAbiTest, TheBindingReportsEachJobOnceAndDropsThoseOfAnOwnerThatEnded) {
  ASSERT_EQ(Add("4154:00000001", 1, 1), TARVEX_SIM_OK);
  ASSERT_EQ(Add("4154:00000002", 1, 1), TARVEX_SIM_OK);
  // Declared outside the block below because the callbacks write to them by reference and must not
  // outlive them.
  std::vector<std::string> found;
  int reports = 0;
  {
    RdmLink link;
    EXPECT_TRUE(link.Capable(Serial(kA)));
    EXPECT_FALSE(link.Capable(Serial("NOSUCHDEVICE0000")));
    const auto refused = link.Discover(Serial("NOSUCHDEVICE0000"), false, {});
    EXPECT_EQ(refused.result, veltrane::ports::LibraryResult::kUnknownDevice);
    const auto started =
        link.Discover(Serial(kA), false, [&](RdmStatus s, const std::vector<rdm::Uid>& uids) {
          ++reports;
          EXPECT_EQ(s, RdmStatus::kResponse);
          for (const auto& u : uids) found.push_back(rdm::FormatUid(u));
        });
    ASSERT_EQ(started.result, veltrane::ports::LibraryResult::kDone);
    EXPECT_EQ(link.pending(), 1U);
    for (int i = 0; i < 100 && link.pending() > 0; ++i) {
      tarvex_sim_step(1);
      tarvex_dispatch();
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(found, (std::vector<std::string>{"4154:00000001", "4154:00000002"}));

    // A job still running when its owner ends is reported to nobody.
    const auto f = Frame(rdm::Uid{0x4154, 1}, rdm::CommandClass::kGet, rdm::pid::kDeviceInfo);
    const auto late =
        link.Request(Serial(kA), f, [&](RdmStatus, std::span<const std::uint8_t>) { ++reports; });
    // No clock step follows before the block ends, so the request cannot have finished when link
    // is destroyed.
    ASSERT_EQ(late.result, veltrane::ports::LibraryResult::kDone);
  }
  // Gives the library time to finish the request; a report through the ended link would raise
  // reports to 2.
  for (int i = 0; i < 10; ++i) {
    tarvex_sim_step(1);
    tarvex_dispatch();
  }
  EXPECT_EQ(reports, 1);
}

}  // namespace binding

}  // namespace
