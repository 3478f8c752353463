/*
 * Gathers the facts about a failed open or a failed job step and picks or requests the text for
 * them. The wording itself comes from the link's texts, DescribePortOpenFailure and
 * JobFailureAdvice.
 */
#include "failure_advice.h"

#include "command_line.h"
#include "link_texts.h"
#include "upgrade/failure_text.h"
#include "upgrade/job_advice.h"
#include "upgrade/job_step.h"
#include "user_text.h"

namespace vx::cli {

std::string PortFailureText(const FlashDevice& device, const std::string& path, const OpenFailure& failure,
                            IPlatform& platform) {
    if (failure.kind == OpenError::NotFound && device.name.empty()) return TextsOf(device.link).noneFound;
    // The platform is asked who holds the device only when it is busy; for other failures the list
    // stays empty.
    const std::vector<DeviceHolder> holders =
        failure.kind == OpenError::Busy ? platform.DeviceHolders(path) : std::vector<DeviceHolder>();
    return DescribePortOpenFailure(failure, path, device.link == LinkKind::Usb, holders);
}

std::string StartAdvice(const FlashDevice& device, const OpenFailure& failure) {
    // Without a name, PortFailureText says where to look.
    if (failure.kind != OpenError::NotFound || device.name.empty()) return {};
    return TextsOf(device.link).listAdvice;
}

std::string FailureAdvice(JobStep step, const FlashDevice& device, int baud, IPlatform& platform) {
    AdviceContext context;
    context.audience = AdviceAudience::CommandLine;
    context.usb = device.link == LinkKind::Usb;
    context.port = Shown(LinkOf(device.link).devicePath(platform, device.name));
    context.baud = baud;
    // The same list that --baud is checked against, so the speeds handed to the advice are ones
    // the option accepts.
    context.speeds = kBaudRates;
    context.usbDevice = Shown(device.name);
    return JobFailureAdvice(step, context);
}

}  // namespace vx::cli
