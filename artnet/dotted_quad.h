// SPDX-License-Identifier: MIT
// The node holds every IPv4 address as text (that is what it shows, saves
// and sends to) and converts it where a number is needed, with the one
// dotted-quad reader and writer of text/.
#pragma once

#include "text/dotted_quad.h"

namespace veltrane::artnet {

using text::FormatDottedQuad;
using text::ParseDottedQuad;

}  // namespace veltrane::artnet
