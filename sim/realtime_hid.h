// A simulated HID cradle in real time: a platform that passes everything to
// another one (normally the machine's own) except one HID interface, behind
// which a device model answers at steady-clock instants. `vxflash demo --usb`
// and the dialog's demonstration mode run the USB path against it without
// hardware.
//
// The model is driven as the virtual platform drives it: the host's output
// reports reach it at once, inside Write; the input reports it sends are
// handed to Read at their due instant; it leaves the bus and comes back at
// its due instants, announced to every monitor this platform made. One small
// scheduler thread makes those changes; reads and writes wait with bounded,
// cancellable timed waits.
#pragma once

#include <memory>
#include <string>

#include "sim/forwarding_platform.h"
#include "sim/virtual/device_model.h"

namespace vx::sim {

// The path the real-time cradle's interface is known by (it keeps it across
// restarts). It carries the HID class between braces, as interface paths do
// where the class is part of the path.
inline constexpr const char kRealTimeCradlePath[] =
    "sim-hid#vid_8865&pid_8856#realtime&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class RealTimeHidPlatform final : public ForwardingPlatform {
public:
    // `model` sits behind the interface at `path`; `options` give its
    // identifiers and the longest output report it lets through
    // (maxReportSize; the other fields are not used). It is on the bus from
    // the start.
    RealTimeHidPlatform(IPlatform& base, std::shared_ptr<virt::IDeviceModel> model, virt::DeviceOptions options,
                        std::string path = kRealTimeCradlePath);
    // Cancels every open handle and monitor, stops the scheduler and joins
    // it: the model gets no call afterwards.
    ~RealTimeHidPlatform() override;
    RealTimeHidPlatform(const RealTimeHidPlatform&) = delete;
    RealTimeHidPlatform& operator=(const RealTimeHidPlatform&) = delete;

    const std::string& CradlePath() const { return m_path; }
    // Whether the cradle is on the bus now.
    bool IsPresent() const;

    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override;
    std::shared_ptr<IDevice> OpenHidDevice(const std::string& path, OpenFailure* why) override;
    std::string StableDevicePath(const std::string& path) override;
    // The cradle first while it is on the bus, then the base's interfaces.
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override;
    // The cradle's arrivals and removals, and the base's own changes.
    std::unique_ptr<IDeviceMonitor> CreateHidMonitor() override;
    bool IsHidInterfacePath(const std::string& path) override;

    struct Core;

private:
    const std::string m_path;
    std::shared_ptr<Core> m_core;
    std::thread m_scheduler;
};

}  // namespace vx::sim
