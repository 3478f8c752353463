// A platform of simulated devices on a virtual clock. Sleeps and time-outs
// advance virtual time instead of waiting, and device models answer inside
// the port calls at virtual instants, so a dialogue that takes minutes on a
// real line runs in microseconds and always the same way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/platform.h"

namespace vx::virt {

// The device's side of a simulated line or HID interface, handed to a model
// while the world is locked. Time is in microseconds of virtual time.
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // The instant at which the bytes being handled reached the device.
    virtual uint64_t NowUs() const = 0;
    // The line speed the host's side is set to right now.
    virtual int HostBaud() const = 0;
    // Sends bytes to the host at `deviceBaud`, starting `delayUs` after
    // NowUs(). Bytes sent at a speed other than the host's arrive garbled.
    virtual void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) = 0;

    // HID interfaces. Sends one input report, as the host reads it (report
    // ID first), `delayUs` after NowUs(). Reports keep their order. A report
    // sent while the host has the interface closed is lost.
    virtual void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) {
        (void)data, (void)count, (void)delayUs;
    }
    // The device leaves the bus `delayUs` after NowUs(): the host's handles
    // die and its removal is announced.
    virtual void Leave(uint64_t delayUs) { (void)delayUs; }
    // The device is back on the bus `delayUs` after NowUs() and its arrival
    // is announced; under the node `newNode` when that is not empty.
    virtual void Return(uint64_t delayUs, const std::string& newNode) { (void)delayUs, (void)newNode; }
    // From now on the host's writes hang until their time-out (a device
    // that no longer takes reports).
    virtual void StallWrites() {}
};

// A simulated device behind a path.
class IDeviceModel {
public:
    virtual ~IDeviceModel() = default;
    virtual void OnOpen() {}
    // The host opened the device; a model that answers at once uses `link`.
    virtual void OnHostOpen(DeviceLink& link) {
        (void)link;
        OnOpen();
    }
    virtual void OnClose() {}
    // Bytes the host wrote, in order. Each carries the host's line speed at
    // the moment it was written (a model at another speed sees garbage). A
    // HID interface gets one whole output report per call, report ID first.
    virtual void OnHostBytes(const uint8_t* data, size_t count, DeviceLink& link) = 0;
};

// Time one byte (start, 8 data bits, stop) takes on a line at `baud`.
inline uint64_t ByteTimeUs(int baud) {
    return baud > 0 ? 10000000ull / static_cast<uint64_t>(baud) : 0;
}
// What a byte sent at one speed looks like when read at another.
uint8_t GarbleByte(uint8_t b);

class VirtualPlatform final : public IPlatform {
public:
    VirtualPlatform();
    ~VirtualPlatform() override;

    struct DeviceOptions {
        bool serial = true;  // a serial line: GetLine/SetLine work
        bool failSetLine = false;
        int maxBaud = 0;  // faster speeds are refused; 0: any speed

        // A HID interface (kind Report). Its path is the interface's own,
        // the one enumeration gives and messages carry; it can also be
        // opened by its node, which may change when it comes back.
        bool report = false;
        bool attributesReadable = true;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint16_t versionNumber = 0;
        std::string node{};
        // Output reports longer than this are refused (the write fails);
        // 0: any length.
        int maxReportSize = 0;
        // Virtual time one output report takes to reach the device.
        uint32_t reportWriteUs = 0;
    };
    // A HID interface's options with the given identifiers.
    static DeviceOptions HidOptions(uint16_t vendorId, uint16_t productId, uint16_t versionNumber,
                                    std::string node = {});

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
    void ScheduleCall(uint64_t atUs, std::function<void()> fn);
    // Once, right after the host next closes the device at `path`: `fn`
    // runs on the closing thread, without the world locked.
    void CallAfterClose(const std::string& path, std::function<void()> fn);
    // Whether the device is on the bus; its current node ("" if none).
    bool IsPresent(const std::string& path);
    std::string NodePath(const std::string& path);

    // Line speed the host last set on the device at `path` (0 if none).
    int HostBaud(const std::string& path);
    LineSettings HostLine(const std::string& path);

    // While stalled, every read blocks in real time until its device is
    // cancelled: a line that hangs in the driver.
    void SetStalled(bool stalled);
    // Blocks (real time) until some reader waits in a stall.
    void WaitForStalledReader();
    void SetThreadStartFails(bool fails);

    uint64_t NowUs();
    void AdvanceMs(uint32_t ms);

    // IPlatform
    using IPlatform::OpenDevice;
    std::shared_ptr<IDevice> OpenDevice(const std::string& path, OpenFailure* why) override;
    std::string SerialDevicePath(const std::string& portName) override;
    uint32_t TickMs() override;
    void SleepMs(uint32_t ms) override;
    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState) override;
    bool StartThread(std::function<void()> fn, std::thread& thread) override;
    std::string SelfExecutablePath() override;
    void SetSelfExecutablePath(const std::string& path);
    std::string StableDevicePath(const std::string& path) override;
    std::vector<HidInterfaceInfo> EnumerateHidInterfaces() override;
    // The counter is the virtual clock in nanoseconds; SpinStep lets one
    // millisecond of virtual time pass.
    uint64_t HighResolutionFrequency() override { return 1000000000u; }
    uint64_t HighResolutionCounter() override;
    void SpinStep() override;

private:
    friend class VirtualDevice;
    friend class VirtualEvent;
    struct Slot;
    struct Timed {
        uint64_t atUs;
        uint64_t seq;
        std::function<void()> fn;  // runs with the world locked
    };

    // With the world locked: lets virtual time run to `targetUs`. When a
    // scheduled change is due on the way, time stops at it, the change is
    // made (its announcements delivered with the world unlocked) and false
    // is returned, so that the caller looks at its condition again.
    bool RunUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t targetUs);
    // Instant of the next scheduled change, or UINT64_MAX.
    uint64_t NextTimedLocked() const;
    // Runs what waits for the world to be unlocked (announcements, calls).
    void FlushLocked(std::unique_lock<std::mutex>& lock);
    void ScheduleLocked(uint64_t atUs, std::function<void()> fn);
    void AddDeviceLocked(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options);
    void LeaveLocked(const std::shared_ptr<Slot>& slot);
    void ReturnLocked(const std::shared_ptr<Slot>& slot, const std::string& newNode);
    void AnnounceLocked(bool arrived, const std::string& path);
    std::shared_ptr<Slot> FindLocked(const std::string& pathOrNode) const;

    std::mutex m_mutex;  // the world: clock, devices, queues, events
    std::condition_variable m_cv;
    uint64_t m_nowUs = 0;
    bool m_stalled = false;
    int m_stalledReaders = 0;
    bool m_threadStartFails = false;
    std::string m_selfPath;
    std::map<std::string, std::shared_ptr<Slot>> m_slots;
    uint64_t m_nextSlotSeq = 0;
    std::vector<Timed> m_timed;  // a heap, earliest first
    uint64_t m_nextTimedSeq = 0;
    std::deque<std::function<void()>> m_unlocked;  // to run with the world unlocked
    std::function<void(const DeviceChange&)> m_sink;
};

}  // namespace vx::virt
