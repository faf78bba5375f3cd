/*
 * Cuts an HEVC byte stream into NAL units and repacks them. The scan in units returns views into
 * the caller's buffer, valid only as long as it is; parameterSets and lengthPrefixed build on them
 * and copy what they keep.
 */
#include "VideoCore/AnnexB.hpp"

#include "Support/ByteOrder.hpp"

namespace zd::video::AnnexB {

namespace {

// Video, sequence and picture parameter sets are the three types from 32 on.
constexpr int videoParameterSet = 32, pictureParameterSet = 34;

bool isParameterSet(int type) {
    return type >= videoParameterSet && type <= pictureParameterSet;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> units(std::span<const std::uint8_t> stream) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<std::span<const std::uint8_t>> out;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // A start code of 00 00 00 01 is matched from its second byte, and its first zero is
        // trimmed below: in 00 00 01 40 00 00 00 01 42 the first unit's end goes from 5 to 4,
        // leaving 40.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // A unit never ends in a zero byte: those belong to the next start code.
        while (end > starts[k] && stream[end - 1] == 0) --end;
        if (end > starts[k]) out.push_back(stream.subspan(starts[k], end - starts[k]));
    }
    return out;
}

int nalType(std::span<const std::uint8_t> unit) {
    // The type sits in the six bits above the lowest: 0x42 gives 33.
    return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F;
}

std::optional<std::vector<Data>> parameterSets(std::span<const std::uint8_t> header) {
    std::optional<Data> sets[3];
    for (const auto unit : units(header)) {
        const int type = nalType(unit);
        if (!isParameterSet(type)) continue;
        auto& slot = sets[type - videoParameterSet];
        if (!slot) slot.emplace(unit.begin(), unit.end());
    }
    if (!sets[0] || !sets[1] || !sets[2]) return std::nullopt;
    return std::vector<Data>{std::move(*sets[0]), std::move(*sets[1]), std::move(*sets[2])};
}

Data lengthPrefixed(std::span<const std::uint8_t> stream) {
    Data out;
    // A three-byte start code becomes a four-byte length, so the output can outgrow the stream.
    out.reserve(stream.size() + 16);
    for (const auto unit : units(stream)) {
        if (isParameterSet(nalType(unit)) || unit.size() > 0xFFFFFFFFu) continue;
        putU32(out, static_cast<std::uint32_t>(unit.size()));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

}  // namespace zd::video::AnnexB
