// What vxflash tells people when a job could not open its device or failed:
// the cause in words, and what they may check or change.
#pragma once

#include <string>

#include "flash_jobs.h"
#include "platform/platform.h"

namespace vx::cli {

// Why the job could not open `device` (at `path`), after "PATH: ".
std::string PortFailureText(const FlashDevice& device, const std::string& path, const OpenFailure& failure);

// What the user may check when a job could not open `device`; "" when
// there is nothing to add.
std::string StartAdvice(const FlashDevice& device, const OpenFailure& failure);

// What the user may check or change after a job on `device` failed, from
// its step's code (JobStepId) and the line speed it ran at; "" when there
// is nothing to add to the step's words. The cable and the power are
// suspects only when nothing answered at all.
std::string FailureAdvice(const std::string& code, const FlashDevice& device, int baud, IPlatform& platform);

}  // namespace vx::cli
