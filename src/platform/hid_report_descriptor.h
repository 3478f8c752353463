// What a HID interface's report descriptor says about the length of its
// output reports. The descriptor comes from the device: it is read as
// untrusted bytes, bounded, and anything that does not parse gives no
// answer rather than a wrong one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vx {

// Longest report descriptor taken (the size the raw HID interface hands out
// at most); a longer one gives no answer.
inline constexpr size_t kMaxReportDescriptorBytes = 4096;

// The longest output report the descriptor declares, in the bytes a write
// of it takes: one report-ID byte (0x00 for a device without numbered
// reports) and the report's data bits rounded up to whole bytes. This is
// the figure a write longer than which the interface cannot take as one
// report, as Windows gives it as the output report byte length. 0 when the
// descriptor declares no output report. No value when the descriptor is
// empty, longer than kMaxReportDescriptorBytes, cut off inside an item,
// or declares something no device can have (a report ID of 0 or above 255,
// a field of more than 256 bits or 12288 entries, a report longer than
// 16383 bytes, more nested pushes than the stack holds, a pop without a
// push).
std::optional<int> OutputReportBytes(const uint8_t* descriptor, size_t size);

}  // namespace vx
