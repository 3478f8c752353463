/*
 * Checks vx::Crc16X25 against fixed results, down to empty input, and samples entries of
 * vx::kCrc16Table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "upgrade/com/crc16.h"

namespace {

struct CrcCase {
    const char* name;
    std::vector<uint8_t> data;
    uint16_t crc;
};

std::vector<uint8_t> Ascii(const char* s) {
    // The terminating NUL stays out, so the nine digits give nine bytes.
    return {s, s + std::strlen(s)};
}

std::vector<uint8_t> Counting256() {
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return v;
}

TEST(Crc16X25, CheckValues) {
    const CrcCase cases[] = {
        {"the nine digits", Ascii("123456789"), 0x906E},
        {"a block 0x00..0xFF", Counting256(), 0x303C},
        {"a packet of 32 zeros", std::vector<uint8_t>(32, 0), 0xCD70},
        {"nothing", {}, 0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::Crc16X25(c.data.data(), c.data.size()), c.crc) << c.name;
    }
}

TEST(Crc16X25, TableEntries) {
    EXPECT_EQ(vx::kCrc16Table[0], 0x0000);
    EXPECT_EQ(vx::kCrc16Table[1], 0x1189);
    // Index 128 isolates the reflected polynomial: seven right shifts bring its single set bit to
    // bit 0, and the eighth drops it and XORs in 0x8408.
    EXPECT_EQ(vx::kCrc16Table[128], 0x8408);
    EXPECT_EQ(vx::kCrc16Table[255], 0x0F78);
}

}  // namespace
