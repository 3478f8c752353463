/*
 * Checksums a buffer with one table lookup per byte.
 */
#include "upgrade/com/crc16.h"

namespace vx {

// Entry 128 reaches bit 0 only at the eighth shift, leaving the bare polynomial.
static_assert(kCrc16Table[1] == 0x1189 && kCrc16Table[128] == 0x8408);

uint16_t Crc16X25(const uint8_t* data, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ data[i]) & 0xFFu]);
    // Empty input gives 0.
    return static_cast<uint16_t>(crc ^ 0xFFFFu);
}

}  // namespace vx
