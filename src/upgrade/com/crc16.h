// CRC-16/X-25 (the HDLC frame check sequence): reflected polynomial 0x8408,
// initial value 0xFFFF, result complemented.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0x8408u : crc >> 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

uint16_t Crc16X25(const uint8_t* data, size_t count);

}  // namespace vx
