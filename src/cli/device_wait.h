// --wait: the jobs start once every device is there.
#pragma once

#include <vector>

#include "command_line.h"
#include "flash_jobs.h"

namespace vx::cli {

enum class WaitEnd { AllThere, TimedOut, Interrupted };

// Waits until every device is there, `settings.waitMs` pass, or the user
// interrupts, and says so on `io.err` (for people what is awaited and what
// came; always what did not come). Serial ports are looked for every
// 200 ms; a cradle on USB when the device-change source reports an
// arrival, and every second besides.
WaitEnd WaitForDevices(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform,
                       Io& io);

}  // namespace vx::cli
