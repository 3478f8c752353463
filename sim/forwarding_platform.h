// A platform that passes every call to another one. The simulator's platforms
// that add a device or a port to a base platform derive from it and take over
// only the calls that concern what they add.
#pragma once

#include "platform/platform.h"

namespace vx::sim {

// Hands each call to a base platform held by reference and returns the base's result unchanged,
// keeping no state of its own. A derived class overrides the calls it wants to change and reaches
// the original behaviour through Base(). The calls are forwarded one by one, so an override of one
// does not affect another: a device added to an enumeration is not thereby openable, present or
// announced by a monitor.
class ForwardingPlatform : public IPlatform {
public:
    // The base is not owned and must outlive this object.
    explicit ForwardingPlatform(IPlatform& base) : m_base(base) {}

    using IPlatform::OpenDevice;
    // An override hides the other overloads of the same name, so the using-declaration above keeps
    // those of IPlatform callable on this class.
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override {
        return m_base.OpenDevice(path, why);
    }
    std::shared_ptr<IDevice> OpenHidDevice(const std::string& path, OpenFailure* why) override {
        return m_base.OpenHidDevice(path, why);
    }
    std::string StableDevicePath(const std::string& path) override { return m_base.StableDevicePath(path); }
    std::string SerialDevicePath(const std::string& portName) override { return m_base.SerialDevicePath(portName); }
    uint32_t TickMs() override { return m_base.TickMs(); }
    void SleepMs(uint32_t ms) override { m_base.SleepMs(ms); }
    uint64_t HighResolutionFrequency() override { return m_base.HighResolutionFrequency(); }
    uint64_t HighResolutionCounter() override { return m_base.HighResolutionCounter(); }
    void SpinStep() override { m_base.SpinStep(); }
    void PauseUs(uint32_t us) override { m_base.PauseUs(us); }
    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override {
        return m_base.CreateEvent(manualReset, initialState);
    }
    bool StartThread(std::function<void()> fn, std::thread& thread) override {
        // The function is moved on, not copied; the caller's thread object is passed through by
        // reference for the base to work on.
        return m_base.StartThread(std::move(fn), thread);
    }
    std::string SelfExecutablePath() override { return m_base.SelfExecutablePath(); }
    std::vector<SerialPortInfo> EnumerateSerialPorts() override { return m_base.EnumerateSerialPorts(); }
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override { return m_base.EnumerateHidInterfaces(); }
    // Monitors come straight from the base, so they know nothing of devices a derived class adds.
    std::unique_ptr<IDeviceMonitor> CreateHidMonitor() override { return m_base.CreateHidMonitor(); }
    std::unique_ptr<IDeviceMonitor> CreateSerialPortMonitor() override { return m_base.CreateSerialPortMonitor(); }
    bool IsHidInterfacePath(const std::string& path) override { return m_base.IsHidInterfacePath(path); }
    bool DevicePresent(const std::string& path) override { return m_base.DevicePresent(path); }
    bool IsPacedLine(const std::string& path) override { return m_base.IsPacedLine(path); }

protected:
    IPlatform& Base() { return m_base; }

private:
    IPlatform& m_base;
};

}  // namespace vx::sim
