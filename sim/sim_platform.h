// A platform that adds simulated devices to another one: extra serial ports
// for the port list and HID interfaces for the cradle search. The dialog's
// demonstration mode puts it over the system's platform; the screenshots and
// the window's tests put it over the virtual one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "transport/platform.h"

namespace vx::sim {

class SimPlatform final : public IPlatform {
public:
    // Serial ports: `base`'s own, then the extra ones; with `replacePorts`
    // only the extra ones.
    explicit SimPlatform(IPlatform& base, bool replacePorts = false);

    void AddSerialPort(SerialPortInfo port);
    void AddHidInterface(HidInterfaceInfo entry);

    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override;
    std::shared_ptr<IDevice> OpenHidDevice(const std::string& path, OpenFailure* why) override;
    std::string StableDevicePath(const std::string& path) override;
    std::string SerialDevicePath(const std::string& portName) override;
    uint32_t TickMs() override;
    void SleepMs(uint32_t ms) override;
    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override;
    bool StartThread(std::function<void()> fn, std::thread& thread) override;
    std::string SelfExecutablePath() override;
    std::vector<SerialPortInfo> EnumerateSerialPorts() override;
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override;
    std::unique_ptr<IDeviceMonitor> CreateHidMonitor() override;
    bool IsHidInterfacePath(const std::string& path) override;

private:
    IPlatform& m_base;
    bool m_replacePorts;
    std::mutex m_mutex;
    std::vector<SerialPortInfo> m_ports;
    std::vector<HidInterfaceInfo> m_hid;
};

}  // namespace vx::sim
