#include "sim/sim_platform.h"

namespace vx::sim {

SimPlatform::SimPlatform(IPlatform& base, bool replacePorts) : m_base(base), m_replacePorts(replacePorts) {}

void SimPlatform::AddSerialPort(SerialPortInfo port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.push_back(std::move(port));
}

void SimPlatform::AddHidInterface(HidInterfaceInfo entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hid.push_back(std::move(entry));
}

std::shared_ptr<IDevice> SimPlatform::OpenDevice(const std::string& path, OpenFailure* why) {
    return m_base.OpenDevice(path, why);
}
std::shared_ptr<IDevice> SimPlatform::OpenHidDevice(const std::string& path, OpenFailure* why) {
    return m_base.OpenHidDevice(path, why);
}
std::string SimPlatform::StableDevicePath(const std::string& path) {
    return m_base.StableDevicePath(path);
}
std::string SimPlatform::SerialDevicePath(const std::string& portName) {
    return m_base.SerialDevicePath(portName);
}
uint32_t SimPlatform::TickMs() {
    return m_base.TickMs();
}
void SimPlatform::SleepMs(uint32_t ms) {
    m_base.SleepMs(ms);
}
std::unique_ptr<IEvent> SimPlatform::CreateEvent(bool manualReset, bool initialState) {
    return m_base.CreateEvent(manualReset, initialState);
}
bool SimPlatform::StartThread(std::function<void()> fn, std::thread& thread) {
    return m_base.StartThread(std::move(fn), thread);
}
std::string SimPlatform::SelfExecutablePath() {
    return m_base.SelfExecutablePath();
}

std::vector<SerialPortInfo> SimPlatform::EnumerateSerialPorts() {
    std::vector<SerialPortInfo> ports;
    if (!m_replacePorts) ports = m_base.EnumerateSerialPorts();
    std::lock_guard<std::mutex> lock(m_mutex);
    ports.insert(ports.end(), m_ports.begin(), m_ports.end());
    return ports;
}

std::vector<HidInterfaceInfo> SimPlatform::EnumerateHidInterfaces() {
    std::vector<HidInterfaceInfo> hid = m_base.EnumerateHidInterfaces();
    std::lock_guard<std::mutex> lock(m_mutex);
    hid.insert(hid.end(), m_hid.begin(), m_hid.end());
    return hid;
}

std::unique_ptr<IDeviceMonitor> SimPlatform::CreateHidMonitor() {
    return m_base.CreateHidMonitor();
}
bool SimPlatform::IsHidInterfacePath(const std::string& path) {
    return m_base.IsHidInterfacePath(path);
}

}  // namespace vx::sim
