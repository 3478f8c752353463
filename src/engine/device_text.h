// Text that comes from a device is shown, never obeyed: control characters
// in it must not move a terminal's cursor, change its colours, reorder a
// line or forge a line of the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

// `data` as text that is safe to show, character by character:
// - a well-formed UTF-8 character passes whole, except the controls among
//   them (C1 controls U+0080-U+009F, the line and paragraph separators
//   U+2028 and U+2029, and the bidirectional embeddings, overrides and
//   isolates U+202A-U+202E and U+2066-U+2069), whose bytes are each written
//   as \xNN;
// - a byte that does not start a well-formed UTF-8 sequence (a stray
//   continuation byte, an overlong form, a surrogate, a code point above
//   U+10FFFF, a truncated sequence) is written as \xNN, and the bytes after
//   it are looked at afresh;
// - the C0 controls 0x00-0x1F and DEL 0x7F are written as \xNN;
// - a backslash is written as \\.
// NN is two lower-case hex digits. Every \xNN stands for one byte the device
// sent, so the device's bytes can always be told from the text.
std::string EscapeDeviceText(const uint8_t* data, size_t count);

}  // namespace vx
