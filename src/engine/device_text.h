// Text that comes from a device is shown, never obeyed: control characters
// in it must not move a terminal's cursor, change its colours or forge a
// line of the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

// `data` as text with every control character (0x00-0x1F, 0x7F, 0x80-0x9F)
// written as \xNN (two lower-case hex digits). Every other byte, 0xA0-0xFF
// and the backslash included, stays as it is.
std::string EscapeDeviceText(const uint8_t* data, size_t count);

}  // namespace vx
