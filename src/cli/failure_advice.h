// What vxflash tells people when a job could not open its device or failed:
// the cause in words, and what they may check or change.
#pragma once

#include <string>

#include "flash_jobs.h"
#include "platform/platform.h"
#include "upgrade/job_step.h"

namespace vx::cli {

// Why the job could not open `device` (at `path`), after "PATH: "; when it
// is busy, the programs that have it open, as far as `platform` tells.
std::string PortFailureText(const FlashDevice& device, const std::string& path, const OpenFailure& failure,
                            IPlatform& platform);

// What the user may check when a job could not open `device`; "" when
// there is nothing to add.
std::string StartAdvice(const FlashDevice& device, const OpenFailure& failure);

// What the user may check or change after a job on `device` failed at
// `step`, at line speed `baud` (the words the dialog gives too, in the
// command line's terms); "" when there is nothing to add to the step's
// words. The cable and the power are suspects only when nothing answered.
std::string FailureAdvice(JobStep step, const FlashDevice& device, int baud, IPlatform& platform);

}  // namespace vx::cli
