// What a person can do after a job failed or could not start, in the same
// words wherever it is shown; and a failed step in plain words, without the
// bytes and commands of the exchange, for people who only want to know what
// the device did not do.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "upgrade/job_step.h"

namespace vx {

// Where the words are read: the command line names its own commands and
// options ("'vxflash list'", "--baud"), the dialog its controls.
enum class AdviceAudience { CommandLine, Dialog };

struct AdviceContext {
    AdviceAudience audience = AdviceAudience::CommandLine;
    bool usb = false;
    // The serial port as shown to the user ("/dev/ttyUSB0", "ttyUSB0",
    // "COM3"); "" over USB.
    std::string port;
    // The line speed the job ran at (serial only), and the speeds the user
    // can choose from where the words are read, slowest first (the command
    // line's --baud values, the dialog's Baudrate list).
    int baud = 0;
    std::vector<int> speeds;
    // The USB interface named for the job; "" when the cradle was looked for.
    std::string usbDevice;
};

// The next step after a job that failed at `step`; "" when the step's own
// words say all there is. The cable and the power are suspects only when
// nothing answered at all.
std::string JobFailureAdvice(JobStep step, const AdviceContext& context);

// The next step after a start whose port or USB interface could not be
// opened (`failure`); "" when the failure's own words carry it (permission:
// they name the group or the rule to install).
std::string OpenFailureAdvice(const OpenFailure& failure, const AdviceContext& context);

// What went wrong at `step`, for people: what the device did not do or what
// could not be done, without codes, bytes or command names. "" for None.
std::string PlainStepText(JobStep step, const AdviceContext& context);

}  // namespace vx
