// SPDX-License-Identifier: MIT
#include "web/rdm_api.h"

#include <nlohmann/json.hpp>

namespace veltrane::web {
namespace {

using nlohmann::ordered_json;

// Turns RDM request paths and bodies into plain values, and fixtures into JSON text. A path goes
// through MatchRdmRoute(), which gives the kind of route and its port or UID text; a PATCH body
// goes through ParseRdmPatch(), which gives the change or an error. The two JSON writers share
// FixtureObject() and Dump(), so a fixture has the same fields in both, and the port's list adds
// the overlaps. No state is kept between calls.
constexpr std::string_view kPorts = "/api/v1/ports/";
constexpr std::string_view kFixtures = "/rdm";
constexpr std::string_view kDiscover = "/rdm/discover";
constexpr std::string_view kFixture = "/api/v1/rdm/";
constexpr std::size_t kLabelMax = 32;

std::string Dump(const ordered_json& value) {
  // Compact output; with the default handler, a label or model that is not valid UTF-8 would make
  // dump() throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json FixtureObject(const runtime::RdmFixture& f) {
  ordered_json o{{"uid", rdm::FormatUid(f.uid)},
                 {"port", f.port},
                 {"manufacturer", f.manufacturer},
                 {"model", f.model},
                 {"label", f.label},
                 {"startAddress", f.start_address},
                 {"footprint", f.footprint},
                 {"personality", f.personality},
                 {"personalities", f.personalities},
                 {"identify", f.identify}};
  return o;
}

// Whether the two take a common slot: both with an address and a footprint.
bool Overlap(const runtime::RdmFixture& a, const runtime::RdmFixture& b) {
  if (a.start_address == 0 || b.start_address == 0 || a.footprint == 0 || b.footprint == 0) {
    return false;
  }
  // Each fixture covers start up to, not including, start + footprint. Start 1 with footprint 10
  // covers 1..10: another at 10 overlaps because 10 < 11, one at 11 does not.
  return a.start_address < b.start_address + b.footprint &&
         b.start_address < a.start_address + a.footprint;
}

}  // namespace

// "/api/v1/ports/2/rdm/discover" loses its prefix and leaves "2/rdm/discover", then its suffix and
// leaves "2", so port is 2. With "9x" in place of "2" the kind stays kDiscover and port is 0,
// which lets the caller tell a wrong port from an unknown path.
RdmRoute MatchRdmRoute(std::string_view path) {
  RdmRoute route;
  if (path.starts_with(kFixture)) {
    route.kind = RdmRoute::Kind::kFixture;
    // At most 32 characters are kept, and they are not checked here; the text may be empty.
    route.uid_text = std::string(path.substr(kFixture.size(), 32));
    return route;
  }
  if (!path.starts_with(kPorts)) return route;
  std::string_view rest = path.substr(kPorts.size());
  if (rest.ends_with(kDiscover)) {
    route.kind = RdmRoute::Kind::kDiscover;
    rest.remove_suffix(kDiscover.size());
  } else if (rest.ends_with(kFixtures)) {
    route.kind = RdmRoute::Kind::kFixtures;
    rest.remove_suffix(kFixtures.size());
  } else {
    return route;
  }
  route.port = ParsePortNumber(rest);
  return route;
}

std::string RdmPortJson(const RdmPortView& view) {
  ordered_json fixtures = ordered_json::array();
  for (const runtime::RdmFixture& f : view.fixtures) {
    ordered_json o = FixtureObject(f);
    // What a technician fixes first: two fixtures answering the same slots.
    ordered_json overlaps = ordered_json::array();
    for (const runtime::RdmFixture& other : view.fixtures) {
      // Overlap() is symmetric, so each fixture of a pair names the other. The UID comparison
      // keeps a fixture from being listed against itself.
      if (other.uid != f.uid && Overlap(f, other)) overlaps.push_back(rdm::FormatUid(other.uid));
    }
    o["overlaps"] = overlaps;
    fixtures.push_back(o);
  }
  return Dump(ordered_json{{"port", view.port},
                           {"enabled", view.enabled},
                           {"discovering", view.discovering},
                           {"fixtures", fixtures}});
}

std::string RdmFixtureJson(const runtime::RdmFixture& fixture) {
  return Dump(FixtureObject(fixture));
}

Parsed<runtime::RdmFixtureChange> ParseRdmPatch(std::string_view body) {
  Parsed<runtime::RdmFixtureChange> out;
  if (body.size() > kMaxBodyBytes) {
    out.error = "the body is larger than 64 KiB";
    return out;
  }
  // A flat object: any nesting is refused before the parser sees it.
  int depth = 0;
  // Brackets inside strings do not count, so a label may hold "[" or "{". Closing brackets need no
  // count, because a second opening one outside a string is refused wherever it stands.
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && ++depth > 1) {
      out.error = "the body must be one flat JSON object";
      return out;
    }
  }
  const auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    out.error = "the body is no JSON object";
    return out;
  }
  runtime::RdmFixtureChange& change = out.value;
  for (const auto& [key, v] : value.items()) {
    if (key == "startAddress") {
      // 1.0 is no integer to the parser and is refused. An unsigned value above the signed 64-bit
      // range turns negative in the conversion and fails the lower bound.
      if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 512) {
        out.error = "startAddress: must be a whole number (1..512)";
        return out;
      }
      change.start_address = static_cast<int>(v.get<std::int64_t>());
    } else if (key == "label") {
      // The limit counts bytes, not characters: 16 two-byte letters fill a label.
      if (!v.is_string() || v.get_ref<const std::string&>().size() > kLabelMax) {
        out.error = "label: must be a string of at most 32 bytes";
        return out;
      }
      for (const char c : v.get_ref<const std::string&>()) {
        // The cast keeps UTF-8 bytes from 0x80 up from comparing as negative, and so as control
        // characters, where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out.error = "label: must not hold control characters";
          return out;
        }
      }
      change.label = v.get<std::string>();
    } else if (key == "identify") {
      if (!v.is_boolean()) {
        out.error = "identify: must be true or false";
        return out;
      }
      change.identify = v.get<bool>();
    } else {
      // The key comes from the client, so only its first 32 bytes go into the message.
      out.error = key.substr(0, 32) + ": no such field (startAddress, label, identify)";
      return out;
    }
  }
  // This tests for presence, not content: an empty label or identify false is a change, while {}
  // is not.
  if (!change.start_address && !change.label && !change.identify) {
    out.error = "nothing to change (startAddress, label, identify)";
  }
  return out;
}

}  // namespace veltrane::web
