// fuzz_pieces.h: for fuzz targets of readers fed a stream in pieces. The input's first byte chooses
// where the rest is cut, so the fuzzer explores the cuts along with the bytes. Header only.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace testsupport {

struct PiecedInput {
    std::string_view whole;                // the input after its first byte
    std::vector<std::string_view> pieces;  // `whole` cut in order; none is empty
};

// Piece i is 1, 2, 5 or 17 bytes long (the last one perhaps shorter), by the two bits of the first
// byte at 2 * (i mod 4): 0x00 cuts every byte apart, 0x01 gives 2, 1, 1, 1, 2, 1, ...
inline PiecedInput cut_into_pieces(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::size_t, 4> lengths = {1, 2, 5, 17};
    PiecedInput input;
    if (size == 0) return input;
    const std::uint8_t pattern = data[0];
    input.whole = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view rest = input.whole;
    for (std::size_t i = 0; !rest.empty(); ++i) {
        const std::size_t length = std::min(rest.size(), lengths[(pattern >> (2 * (i % 4))) & 3]);
        input.pieces.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return input;
}

}  // namespace testsupport
