// SPDX-License-Identifier: MIT
// The RDM routes of the JSON API (docs/openapi.yaml), as pure functions the
// server calls and the tests and the fuzzer call alike:
//   GET   /api/v1/ports/N/rdm           the port's fixtures
//   POST  /api/v1/ports/N/rdm/discover  a full discovery on the port
//   PATCH /api/v1/rdm/UID               startAddress, label, identify
// Nothing here touches the runtime: the server reads and changes it on the
// runtime's thread with what these functions make.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdm_ports.h"
#include "web/request_mapping.h"

namespace veltrane::web {

struct RdmRoute {
  enum class Kind { kNone, kFixtures, kDiscover, kFixture };
  Kind kind = Kind::kNone;
  int port = 0;          // kFixtures, kDiscover: 1..4; 0: no such port
  std::string uid_text;  // kFixture, as given
};
// Which RDM route `path` names; kNone for any other path.
RdmRoute MatchRdmRoute(std::string_view path);

// What a port's RDM is, as the API shows it.
struct RdmPortView {
  int port = 0;
  bool enabled = false;
  bool discovering = false;
  std::vector<runtime::RdmFixture> fixtures;  // in UID order
};
// {"port":N,"enabled":..,"discovering":..,"fixtures":[{"uid":..,
// "manufacturer":..,"model":..,"label":..,"startAddress":..,"footprint":..,
// "personality":..,"personalities":..,"identify":..,"overlaps":[UID..]}]}
std::string RdmPortJson(const RdmPortView& view);
// {"uid":..,...} of one fixture, with its port.
std::string RdmFixtureJson(const runtime::RdmFixture& fixture);

// {"startAddress":1..512,"label":"...","identify":true|false}, each optional,
// nothing else; at least one.
Parsed<runtime::RdmFixtureChange> ParseRdmPatch(std::string_view body);

}  // namespace veltrane::web
