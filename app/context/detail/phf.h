// phf.h: the hash behind the embedded file table's perfect-hash map, shared by the generator that
// builds the map and the lookup that reads it, so both agree bit for bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace app::context::detail {

inline std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct PhfHashes {
    std::uint32_t bucket;  // picks the displacement pair
    std::uint32_t f1;
    std::uint32_t f2;
};

// FNV-1a over the key, started from the 64-bit hash key, then mixed so that every bit counts.
inline PhfHashes phf_hashes(std::string_view key, std::uint64_t hash_key) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(hash_key);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    const std::uint64_t a = mix64(h);
    const std::uint64_t b = mix64(a ^ 0x9e3779b97f4a7c15ULL);
    return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

inline std::uint64_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint64_t slots) {
    return (std::uint64_t{d2} + std::uint64_t{h.f1} * d1 + h.f2) % slots;
}

}  // namespace app::context::detail
