// A platform that adds simulated devices to another one: extra serial ports
// for the port list and HID interfaces for the cradle search; everything else
// goes to the base. The dialog's demonstration puts it over the machine's
// platform (with the real-time HID cradle); the screenshots and the window's
// tests put it over the virtual one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sim/forwarding_platform.h"

namespace vx::sim {

class SimPlatform final : public ForwardingPlatform {
public:
    // Serial ports: `base`'s own, then the extra ones; with `replacePorts`
    // only the extra ones.
    explicit SimPlatform(IPlatform& base, bool replacePorts = false);

    void AddSerialPort(SerialPortInfo port);
    void AddHidInterface(HidInterfaceInfo entry);

    std::vector<SerialPortInfo> EnumerateSerialPorts() override;
    // An extra port's name leads to its path; any other name as the base
    // has it.
    std::string SerialDevicePath(const std::string& portName) override;
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override;

private:
    bool m_replacePorts;
    std::mutex m_mutex;
    std::vector<SerialPortInfo> m_ports;
    std::vector<HidInterfaceInfo> m_hid;
};

}  // namespace vx::sim
