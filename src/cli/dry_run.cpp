/*
 * Finds out whether each device can be opened as a job would open it, and puts into words what the
 * job would write. The two parts are independent: CheckDevices touches the devices and takes its
 * failure texts from PortFailureText, while DryRunPlan reads only the settings.
 */
#include "dry_run.h"

#include "failure_advice.h"
#include "transport/comm_port.h"
#include "upgrade/device_family.h"
#include "upgrade/link_kinds.h"
#include "user_text.h"

namespace vx::cli {

// Gives one result per device, in the order given; a failure is recorded and the remaining devices
// are still tried.
std::vector<DryRunDevice> CheckDevices(const std::vector<FlashDevice>& devices, IPlatform& platform) {
    std::vector<DryRunDevice> out;
    for (const FlashDevice& d : devices) {
        DryRunDevice r;
        r.label = Shown(DeviceLabel(d));
        CCommPort port(&platform);
        if (d.link == LinkKind::Usb) {
            // As the upgrader's USB port: a HID interface of the cradle.
            port.SetHidOnly(true);
            port.SetHidIdentity(kVx7k30.usb);
        }
        if (LinkOf(d.link).openForJob(port, platform, d.name)) {
            r.ok = true;
            // Closed before the next device is tried, so this check does not keep a port that a
            // later entry names too.
            port.Close();
        } else {
            const std::string path = LinkOf(d.link).devicePath(platform, d.name);
            r.cause = PortFailureText(d, path, port.GetLastOpenFailure(), platform);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string DryRunPlan(const FlashSettings& settings) {
    std::string what =
        settings.image.empty() ? std::string("the image appended to this program") : Visible(settings.image);
    // Size and digest appear only when the image has been loaded; otherwise the plan gives just
    // its name.
    if (settings.loaded) {
        what +=
            " (" + std::to_string(settings.loaded->Size()) + " bytes, SHA-256 " + settings.loaded->Sha256Hex() + ")";
    }
    const char* target = settings.object == kTargetCradle ? "the cradle's " : "the handheld unit's ";
    const char* kind = settings.kind == kFirmwareLoader ? "boot loader" : "application";
    return "would write " + what + " into " + target + kind;
}

}  // namespace vx::cli
