#include "failure_advice.h"

#include "command_line.h"
#include "link_texts.h"
#include "upgrade/failure_text.h"
#include "upgrade/job_step.h"
#include "user_text.h"

namespace vx::cli {

std::string PortFailureText(const FlashDevice& device, const std::string& path, const OpenFailure& failure) {
    if (failure.kind == OpenError::NotFound && device.name.empty()) return TextsOf(device.link).noneFound;
    return DescribePortOpenFailure(failure, path, device.link == LinkKind::Usb);
}

std::string StartAdvice(const FlashDevice& device, const OpenFailure& failure) {
    // Without a name, PortFailureText says where to look.
    if (failure.kind != OpenError::NotFound || device.name.empty()) return {};
    return TextsOf(device.link).listAdvice;
}

std::string FailureAdvice(const std::string& code, const FlashDevice& device, int baud, IPlatform& platform) {
    // The serial line's dialogue: a device of another link never gets here.
    const std::string port = Shown(LinkOf(device.link).devicePath(platform, device.name));
    if (code == JobStepId(JobStep::EntryUnanswered)) {
        return "nothing answers on " + port +
               ": check that the cradle has power, that its cable is plugged in at both ends, and that this is its "
               "port ('vxflash list' shows the serial ports)";
    }
    if (code == JobStepId(JobStep::EntryWrongReply)) {
        return "something answers on " + port +
               ", but not as expected: start the job again; if this comes back, check that this is the cradle's "
               "port ('vxflash list' shows the serial ports) and that no other program uses it";
    }
    if (code == JobStepId(JobStep::LineSpeedRefused)) {
        int lower = 0;
        for (int rate : kBaudRates) {
            if (rate < baud) lower = rate;
        }
        if (lower > 0) return "try --baud " + std::to_string(lower) + " or lower";
    }
    return {};
}

}  // namespace vx::cli
