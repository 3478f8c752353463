// A platform of simulated devices on a virtual clock. Sleeps and time-outs
// advance virtual time instead of waiting, and device models answer inside
// the port calls at virtual instants, so a dialogue that takes minutes on a
// real line runs in microseconds and always the same way. The clock and its
// scheduler are in virtual_clock.h; this is the devices' side: lines and HID
// interfaces, plugged in, leaving the bus and coming back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/virtual/device_model.h"
#include "sim/virtual/virtual_clock.h"
#include "platform/platform.h"

namespace vx::virt {

class VirtualPlatform final : public IPlatform {
public:
    VirtualPlatform();
    ~VirtualPlatform() override;

    // Plugs a device in. The arrival of a HID interface is announced.
    void AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options);
    void AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model) {
        AddDevice(path, std::move(model), DeviceOptions{});
    }
    // The device goes away: open handles are cancelled, opens fail. The
    // removal of a HID interface is announced.
    void RemoveDevice(const std::string& path);

    // Device changes happen at virtual instants: while a thread lets virtual
    // time pass (a sleep, a timed wait or read), the changes due on the way
    // are made, and their announcements go to the sink on that thread,
    // without the world locked, before the time passes any further.
    void SetDeviceChangeSink(std::function<void(const DeviceChange&)> sink);
    // At `atUs`: the device at `path` leaves the bus (as RemoveDevice, but it
    // can come back).
    void ScheduleRemoval(uint64_t atUs, const std::string& path);
    // At `atUs`: the device at `path` is back, under `newNode` if not empty.
    void ScheduleReturn(uint64_t atUs, const std::string& path, const std::string& newNode = {});
    // At `atUs`: a new device is plugged in (as AddDevice).
    void ScheduleAddDevice(uint64_t atUs, const std::string& path, std::shared_ptr<IDeviceModel> model,
                           DeviceOptions options);
    // At `atUs`: `fn` runs on the thread that lets the time pass, without
    // the world locked.
    void ScheduleCall(uint64_t atUs, std::function<void()> fn) { m_clock.ScheduleCall(atUs, std::move(fn)); }
    // Once, right after the host next closes the device at `path`: `fn`
    // runs on the closing thread, without the world locked.
    void CallAfterClose(const std::string& path, std::function<void()> fn);
    // Whether the device is on the bus; its current node ("" if none).
    bool IsPresent(const std::string& path);
    std::string NodePath(const std::string& path);

    // Line speed the host last set on the device at `path` (0 if none).
    int HostBaud(const std::string& path);
    LineSettings HostLine(const std::string& path);

    // How often a host asked the driver of the line at `path` for low
    // latency, and whether the driver's flag is set now (a host that set it
    // puts it back when it closes the line).
    int LowLatencyRequests(const std::string& path);
    bool LowLatency(const std::string& path);

    // While stalled, every read blocks in real time until its device is
    // cancelled: a line that hangs in the driver.
    void SetStalled(bool stalled);
    // Blocks (real time) until some reader waits in a stall.
    void WaitForStalledReader();
    void SetThreadStartFails(bool fails);

    uint64_t NowUs() { return m_clock.NowUs(); }
    void AdvanceMs(uint32_t ms) { m_clock.AdvanceMs(ms); }

    // Fair time (see VirtualClock::SetFair): every thread started through
    // this platform from now on is a member, and so is the calling thread
    // between JoinTime() and LeaveTime().
    void SetFairTime(bool fair) { m_clock.SetFair(fair); }
    void JoinTime() {
        m_clock.AddMember();
        m_clock.BecomeMember();
    }
    void LeaveTime() { m_clock.EndMember(); }

    // IPlatform
    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override;
    std::string SerialDevicePath(const std::string& portName) override;
    uint32_t TickMs() override { return static_cast<uint32_t>(m_clock.NowUs() / 1000u); }
    void SleepMs(uint32_t ms) override { m_clock.AdvanceMs(ms); }
    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override {
        return m_clock.CreateEvent(manualReset, initialState);
    }
    bool StartThread(std::function<void()> fn, std::thread& thread) override;
    std::string SelfExecutablePath() override;
    void SetSelfExecutablePath(const std::string& path);
    std::string StableDevicePath(const std::string& path) override;
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override;
    bool DevicePresent(const std::string& path) override { return IsPresent(path); }
    // The programs said to have the device at `path` open (none unless set).
    void SetDeviceHolders(const std::string& path, std::vector<DeviceHolder> holders) {
        std::lock_guard<std::mutex> lock(m_holdersLock);
        m_holders[path] = std::move(holders);
    }
    std::vector<DeviceHolder> DeviceHolders(const std::string& path) override {
        std::lock_guard<std::mutex> lock(m_holdersLock);
        const auto it = m_holders.find(path);
        return it == m_holders.end() ? std::vector<DeviceHolder>() : it->second;
    }
    // A simulated serial line sends at the speed set on it, in virtual time.
    bool IsPacedLine(const std::string& path) override;
    // The counter is the virtual clock in nanoseconds; SpinStep lets one
    // millisecond of virtual time pass, a pause exactly its own length.
    uint64_t HighResolutionFrequency() override { return 1000000000u; }
    uint64_t HighResolutionCounter() override { return m_clock.NowUs() * 1000u; }
    void SpinStep() override { m_clock.AdvanceMs(1); }
    void PauseUs(uint32_t us) override { m_clock.AdvanceUs(us); }

private:
    friend class VirtualDevice;
    struct Slot;

    void AddDeviceLocked(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options);
    void LeaveLocked(const std::shared_ptr<Slot>& slot);
    void ReturnLocked(const std::shared_ptr<Slot>& slot, const std::string& newNode);
    void AnnounceLocked(bool arrived, const std::string& path);
    std::shared_ptr<Slot> FindLocked(const std::string& pathOrNode) const;

    VirtualClock m_clock;  // its lock guards the world: clock, devices, queues, events
    bool m_stalled = false;
    int m_stalledReaders = 0;
    bool m_threadStartFails = false;
    std::string m_selfPath;
    std::map<std::string, std::shared_ptr<Slot>> m_slots;
    uint64_t m_nextSlotSeq = 0;
    std::function<void(const DeviceChange&)> m_sink;
    std::mutex m_holdersLock;
    std::map<std::string, std::vector<DeviceHolder>> m_holders;
};

}  // namespace vx::virt
