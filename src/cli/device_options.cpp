#include "device_options.h"

#include <sys/stat.h>

#include <algorithm>

#include "command_line.h"
#include "link_texts.h"
#include "upgrade/device_family.h"
#include "upgrade/link_kinds.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// Milliseconds as seconds, as people write them: "45", "0.5", "2.25".
std::string Seconds(uint32_t ms) {
    std::string out = std::to_string(ms / 1000);
    if (const uint32_t rest = ms % 1000) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        out += "." + fraction;
    }
    return out;
}

}  // namespace

CLI::Option* AddPortOption(CLI::App& command, std::vector<std::string>& ports, const std::string& description) {
    return command.add_option("--com,-p,--port", ports, description)->type_name("PORT")->allow_extra_args(false);
}

CLI::Option* AddDeviceOption(CLI::App& command, std::vector<std::string>& devices, const std::string& description) {
    return command.add_option("--device", devices, description)->type_name("PATH")->allow_extra_args(false);
}

CLI::Option* AddBaudOption(CLI::App& command, int& baud, const std::string& description) {
    return command.add_option("--baud,-b", baud, description)->type_name("RATE")->check(CLI::IsMember(kBaudRates));
}

std::string PortNameMistake(const std::string& name, IPlatform& platform) {
#if defined(_WIN32)
    (void)name;
    (void)platform;
    return {};
#else
    // "COM3", "com12": the names of serial ports on Windows.
    const bool windowsName = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') &&
                             (name[1] == 'O' || name[1] == 'o') && (name[2] == 'M' || name[2] == 'm') &&
                             name.find_first_not_of("0123456789", 3) == std::string::npos;
    if (!windowsName || platform.DevicePresent(platform.SerialDevicePath(name))) return {};
    return "--com: " + Quoted(name) +
           " is a port name of Windows; here serial ports are named like ttyUSB0, ttyACM0 or ttyS0 ('vxflash list' "
           "shows them)";
#endif
}

uint32_t LeastReplyTimeoutMs(LinkKind link, int target) {
    const Waits& waits = kVx7k30.waits;
    // With 34-byte reports the handheld unit answers the last data report
    // only once it has written and checked the image.
    if (link == LinkKind::Usb && target != kTargetCradle) return waits.verdict;
    // A device answers the transfer size within this, while it readies its
    // memory; the handheld unit's "ready" after its version over a serial
    // line comes after the same work, bounded by the reply time-out alone.
    return waits.sizeReply;
}

std::string ReplyTimeoutWarning(uint32_t ms, const std::vector<FlashDevice>& devices, int target) {
    uint32_t least = 0;
    LinkKind link = LinkKind::Com;
    for (const auto& d : devices) {
        if (LeastReplyTimeoutMs(d.link, target) > least) {
            least = LeastReplyTimeoutMs(d.link, target);
            link = d.link;
        }
    }
    if (ms == 0 || ms >= least) return {};
    const std::string why =
        link == LinkKind::Usb && target != kTargetCradle
            ? "over USB the handheld unit may write and check the image for up to " + Seconds(least) +
                  " s before it answers the last data"
            : "a device may take up to " + Seconds(least) + " s to answer while it readies its memory";
    return "--reply-timeout " + Seconds(ms) + " is shorter than a healthy job may need: " + why +
           "; the job may fail on a device that works (give " + Seconds(least) + " or more, or leave the option out)";
}

std::string DeviceIdentity(const FlashDevice& device, IPlatform& platform) {
    if (device.name.empty()) return {};
    std::string path = LinkOf(device.link).devicePath(platform, device.name);
    if (TextsOf(device.link).stablePath) path = platform.StableDevicePath(path);
#if !defined(_WIN32)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "node " + std::to_string(st.st_rdev);
        return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
#else
    // Port and device names ignore case there.
    std::transform(path.begin(), path.end(), path.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
#endif
    return "path " + path;
}

}  // namespace vx::cli
