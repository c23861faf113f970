// float32 values as unsigned sort keys, for the radix sorts of the half-sample
// mode and its running form.
#pragma once

#include <cstdint>

namespace velto::float_keys {

inline constexpr std::uint32_t kSignBit = 0x80000000u;
inline constexpr std::uint32_t kExponentBits = 0x7F800000u;

// float32 bits -> an unsigned key that orders like the value: positive values
// get their sign bit set, negative ones have every bit flipped. -0.0 becomes
// 0x7FFFFFFF and +0.0 0x80000000, so -0.0 sorts just before +0.0 and equal keys
// are equal bit patterns: the sorted sequence does not depend on time order.
inline std::uint32_t to_key(std::uint32_t bits) {
    const auto negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
    return bits ^ (negative | kSignBit);
}

// The inverse of to_key: float32 bits.
inline std::uint32_t from_key(std::uint32_t key) {
    const auto negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(~key) >> 31);
    return key ^ (negative | kSignBit);
}

}  // namespace velto::float_keys
