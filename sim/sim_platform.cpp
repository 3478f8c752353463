/*
 * Appends registered serial ports and HID interfaces to what a base platform lists. One mutex
 * guards both lists and is not held during calls to the base.
 */
#include "sim/sim_platform.h"

namespace vx::sim {

SimPlatform::SimPlatform(IPlatform& base, bool replacePorts) : ForwardingPlatform(base), m_replacePorts(replacePorts) {}

void SimPlatform::AddSerialPort(SerialPortInfo port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.push_back(std::move(port));
}

void SimPlatform::AddHidInterface(HidInterfaceInfo entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hid.push_back(std::move(entry));
}

std::vector<SerialPortInfo> SimPlatform::EnumerateSerialPorts() {
    std::vector<SerialPortInfo> ports;
    // Replacing concerns this list only; SerialDevicePath still asks the base about names it does
    // not find here.
    if (!m_replacePorts) ports = Base().EnumerateSerialPorts();
    std::lock_guard<std::mutex> lock(m_mutex);
    ports.insert(ports.end(), m_ports.begin(), m_ports.end());
    return ports;
}

std::string SimPlatform::SerialDevicePath(const std::string& portName) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& port : m_ports) {
            // A port registered without a path is passed over, and the base is asked as for an
            // unknown name.
            if (port.name == portName && !port.path.empty()) return port.path;
        }
    }
    return Base().SerialDevicePath(portName);
}

std::vector<HidInterfaceInfo> SimPlatform::EnumerateHidInterfaces() {
    std::vector<HidInterfaceInfo> hid = Base().EnumerateHidInterfaces();
    std::lock_guard<std::mutex> lock(m_mutex);
    hid.insert(hid.end(), m_hid.begin(), m_hid.end());
    return hid;
}

}  // namespace vx::sim
