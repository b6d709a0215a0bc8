// SPDX-License-Identifier: MIT
// The node's CID: a UUID made once (random, version 4) and kept, so that
// receivers know the node as the same source after a restart. Its text is
// the usual 8-4-4-4-12 lower-case hexadecimal form, as settings keep it and
// tshark shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sacn/wire.h"

namespace veltrane::sacn {

// A new random CID (version 4, variant 1) from the system's random source;
// nothing when the system gives none.
std::optional<Cid> MakeCid();

// "c0ffee00-1122-4333-8444-5566778899aa".
std::string CidText(const Cid& cid);

// The CID of a text in that form (either case, the four hyphens where they
// belong, nothing before or after); nothing otherwise, or for the all-zero
// CID, which names no source.
std::optional<Cid> ParseCidText(std::string_view text);

}  // namespace veltrane::sacn
