// Text that came from a device, made safe to show in a log or on a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

// Bytes 0x00-0x1F, 0x7F and 0x80-0x9F become "\xNN" (two lower-case hex
// digits); every other byte, a backslash and 0xA0-0xFF included, passes
// unchanged.
std::string EscapeDeviceText(const uint8_t* data, size_t count);

}  // namespace vx
