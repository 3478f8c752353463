// A HID report descriptor as a device hands it over: whatever it holds, the
// output report length is either no answer or a length a report can have,
// and a descriptor longer than is taken never gives one.
#include <cstdint>
#include <cstdlib>

#include "platform/hid_report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bytes = vx::OutputReportBytes(data, size);
    if (!bytes) return 0;
    if (size == 0 || size > vx::kMaxReportDescriptorBytes) std::abort();
    // 0 (no output report), or the ID byte and at most 16383 bytes of data.
    if (*bytes < 0 || *bytes > 16384) std::abort();
    if (vx::OutputReportBytes(data, size) != bytes) std::abort();
    return 0;
}
