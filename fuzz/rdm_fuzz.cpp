// SPDX-License-Identifier: MIT
// RDM as it comes back from a line: bytes a widget reports on label 5 (a
// status byte, then a response frame or the raw answer to a branch), through
// the frame parser and the discovery-answer decoder, and into the discovery
// agent as the answers to its requests; the same bytes as requests to an
// emulated responder.
//
// What must hold:
// - a frame ParseFrame accepts builds back to exactly its bytes, and every
//   refusal names a reason;
// - an answer DecodeDubResponse accepts encodes back to an answer that
//   decodes to the same UID;
// - the discovery agent, whatever it is answered, asks for at most
//   kMaxRequests requests, each a well-formed frame, then stops; its table
//   holds only UIDs it saw acknowledge a mute;
// - a responder answers any request with nothing, a frame that parses and
//   comes from its own UID, or its own discovery answer.
//
// Input layout (missing bytes read as 0): replies, each a kind byte K (K & 3:
// none, frame, branch bytes, collision), a length byte L, then L bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rdm/discovery.h"
#include "rdm/dub.h"
#include "rdm/responder.h"
#include "rdm/wire.h"

namespace {

namespace rdm = veltrane::rdm;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckFrame(std::span<const std::uint8_t> bytes) {
  const rdm::ParsedFrame p = rdm::ParseFrame(bytes);
  if (p.error != rdm::FrameError::kNone) {
    Check(rdm::FrameErrorName(p.error) != "unknown");
    return;
  }
  rdm::FrameBuffer again;
  const std::size_t n = rdm::BuildFrame(p.message, again);
  Check(n == bytes.size());
  for (std::size_t i = 0; i < n; ++i) Check(again[i] == bytes[i]);
}

void CheckDub(std::span<const std::uint8_t> bytes) {
  const rdm::DecodedDub d = rdm::DecodeDubResponse(bytes);
  if (d.error != rdm::DubError::kNone) return;
  const rdm::DubResponse again = rdm::EncodeDubResponse(d.uid);
  const rdm::DecodedDub d2 = rdm::DecodeDubResponse(again);
  Check(d2.error == rdm::DubError::kNone && d2.uid == d.uid);
}

void CheckResponder(std::span<const std::uint8_t> request) {
  rdm::ResponderConfig config;
  config.uid = rdm::Uid{0x7FF1, 0x00000002};
  rdm::Responder r(config);
  const rdm::LineReply a = r.Answer(request);
  switch (a.kind) {
    case rdm::LineReply::Kind::kNone:
      break;
    case rdm::LineReply::Kind::kFrame: {
      const rdm::ParsedFrame p = rdm::ParseFrame(a.view());
      Check(p.error == rdm::FrameError::kNone && p.message.source == config.uid);
      break;
    }
    case rdm::LineReply::Kind::kDub: {
      const rdm::DecodedDub d = rdm::DecodeDubResponse(a.view());
      Check(d.error == rdm::DubError::kNone && d.uid == config.uid);
      break;
    }
    case rdm::LineReply::Kind::kCollision:
      Check(false);
  }
  Check(r.config().start_address >= 1 && r.config().start_address <= 512);
  Check(r.config().label.size() <= rdm::kMaxLabel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  auto byte = [&]() -> std::uint8_t { return at < input.size() ? input[at++] : 0; };

  rdm::DiscoveryAgent agent(rdm::Uid{0x7A70, 1});
  agent.Start(input.empty() || (input[0] & 0x80) == 0 ? rdm::DiscoveryMode::kFull
                                                      : rdm::DiscoveryMode::kIncremental,
              rdm::DeviceTable{});
  rdm::FrameBuffer request;
  std::size_t requests = 0;
  for (;;) {
    const std::size_t n = agent.Next(request);
    if (n == 0) break;
    ++requests;
    Check(requests <= rdm::DiscoveryAgent::kMaxRequests);
    Check(rdm::ParseFrame(std::span<const std::uint8_t>(request.data(), n)).error ==
          rdm::FrameError::kNone);
    // Out of input: the line goes quiet, and the search must end.
    const std::uint8_t kind = at < input.size() ? byte() : 0;
    const std::size_t length = byte();
    const std::size_t take = std::min(length, input.size() - at);
    const auto bytes = input.subspan(at, take);
    at += take;
    CheckFrame(bytes);
    CheckDub(bytes);
    CheckResponder(bytes);
    const auto k = static_cast<rdm::LineReply::Kind>(kind & 3);
    agent.Reply(k == rdm::LineReply::Kind::kNone ? rdm::LineReply{} : rdm::LineReply::Of(k, bytes));
  }
  Check(agent.done());
  // A mute is acknowledged only by a frame from the muted UID: the table
  // holds what the input built as such frames, never more than it asked.
  Check(agent.table().size() <= requests);
  CheckFrame(input);
  CheckDub(input);
  CheckResponder(input);
  return 0;
}
