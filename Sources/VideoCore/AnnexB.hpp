#pragma once

// HEVC byte streams as encoders write them (NAL units after 00 00 01 start codes) turned into
// what the video wire carries: the three parameter sets on their own, and frames whose NAL units
// each start with a 4-byte big-endian length.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Support/Base64.hpp"

namespace zd::video::AnnexB {

// The NAL units, without their start codes and without the zero bytes before a start code.
std::vector<std::span<const std::uint8_t>> units(std::span<const std::uint8_t> stream);

// The unit's HEVC type, −1 for an empty unit.
int nalType(std::span<const std::uint8_t> unit);

// The first video, sequence and picture parameter set, in that order; other units are left out.
// None unless all three are there.
std::optional<std::vector<Data>> parameterSets(std::span<const std::uint8_t> header);

// Every unit but parameter sets, each after its 4-byte big-endian length; empty when none is left.
Data lengthPrefixed(std::span<const std::uint8_t> stream);

}  // namespace zd::video::AnnexB
