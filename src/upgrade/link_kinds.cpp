#include "upgrade/link_kinds.h"

#include <iterator>

#include "platform/text_compare.h"
#include "transport/comm_port.h"
#include "transport/device_manager.h"
#include "transport/hid_discovery.h"
#include "upgrade/device_family.h"

namespace vx {

namespace {

// The line speed every serial job opens its port at.
constexpr int kOpeningBaud = 9600;

std::string SerialPath(IPlatform& platform, const std::string& name) {
    return platform.SerialDevicePath(name);
}

std::string HidPath(IPlatform&, const std::string& name) {
    return name;
}

bool IsCradle(const HidInterfaceInfo& h) {
    return HasIdentity(h, kVx7k30.usb);
}

std::vector<LinkDevice> SerialPorts(IPlatform& platform) {
    std::vector<LinkDevice> devices;
    for (const SerialPortInfo& p : platform.EnumerateSerialPorts()) devices.push_back({p.name, p.path, p.description});
    return devices;
}

std::vector<LinkDevice> Cradles(IPlatform& platform) {
    std::vector<LinkDevice> devices;
    for (const HidInterfaceInfo& h : platform.EnumerateHidInterfaces()) {
        if (IsCradle(h)) devices.push_back({h.path, h.path, {}});
    }
    return devices;
}

// Device names and paths are compared as the dispatcher compares paths:
// without regard to letter case.
bool IsSerialPort(IPlatform& platform, const std::string& name) {
    if (name.empty()) return false;
    const std::string path = platform.SerialDevicePath(name);
    for (const SerialPortInfo& p : platform.EnumerateSerialPorts()) {
        if (EqualNoCase(p.name, name) || EqualNoCase(p.path, name) || EqualNoCase(p.path, path)) return true;
    }
    return false;
}

// A name of a HID interface (its path, or a node the platform knows it by)
// that HID discovery lists as a cradle.
bool IsCradlePath(IPlatform& platform, const std::string& name) {
    if (name.empty()) return false;
    const std::string stable = platform.StableDevicePath(name);
    for (const HidInterfaceInfo& h : platform.EnumerateHidInterfaces()) {
        if (IsCradle(h) && (EqualNoCase(h.path, name) || EqualNoCase(h.path, stable))) return true;
    }
    return false;
}

bool OpenSerialForJob(CCommPort& port, IPlatform&, const std::string& name) {
    return port.OpenSerial(name, kOpeningBaud) != 0;
}

bool OpenHidForJob(CCommPort& port, IPlatform& platform, const std::string& name) {
    // Arrival and removal messages must flow before the job needs them. The
    // device-change source watches the machine's own devices, so it is
    // started for a job on the machine's platform only; a job on another
    // platform (simulated devices) hears of its devices from there.
    if (&platform == &SystemPlatform()) GetDeviceManager().Start(nullptr);
    return port.OpenDevice(name) != 0;
}

constexpr LinkKindInfo kLinks[] = {
    {LinkKind::Com, kInterfaceCom, "com", "COM", &SerialPath, &IsSerialPort, &SerialPorts, &OpenSerialForJob},
    {LinkKind::Usb, kInterfaceUsb, "usb", "USB", &HidPath, &IsCradlePath, &Cradles, &OpenHidForJob},
};

// Row i is the row of the link whose code is i.
constexpr bool InOrder() {
    for (size_t i = 0; i < std::size(kLinks); ++i) {
        if (static_cast<size_t>(kLinks[i].code) != i || static_cast<int>(kLinks[i].kind) != kLinks[i].code) {
            return false;
        }
    }
    return true;
}
static_assert(InOrder(), "the rows follow the interface codes");

}  // namespace

std::span<const LinkKindInfo> LinkKinds() {
    return kLinks;
}

const LinkKindInfo& LinkOf(LinkKind kind) {
    const LinkKindInfo* link = LinkOfInterface(static_cast<int>(kind));
    return link ? *link : kLinks[0];
}

const LinkKindInfo* LinkOfInterface(int code) {
    return code >= 0 && static_cast<size_t>(code) < std::size(kLinks) ? &kLinks[code] : nullptr;
}

const LinkKindInfo* FindLink(std::string_view name) {
    for (const LinkKindInfo& link : kLinks) {
        if (name == link.name) return &link;
    }
    return nullptr;
}

}  // namespace vx
