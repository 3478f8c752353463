// A dry run of write jobs: everything a job needs is checked without
// sending a byte. The image has been read and checked by then (LoadImage,
// CheckImage); here each port or cradle is opened with this user's
// permissions and closed again, and what would be done is said.
#pragma once

#include <string>
#include <vector>

#include "flash_jobs.h"

namespace vx::cli {

struct DryRunDevice {
    std::string label;  // as shown
    bool ok = false;
    std::string cause;  // why it cannot be used
};

// Opens each device as its job would (a serial port at 9600 baud, the
// cradle's HID interface) and closes it again; nothing is written.
std::vector<DryRunDevice> CheckDevices(const std::vector<FlashDevice>& devices, IPlatform& platform);

// What a job would write, for people: "would write app.bin (1500 bytes,
// SHA-256 ...) into the cradle's boot loader".
std::string DryRunPlan(const FlashSettings& settings);

}  // namespace vx::cli
