// A platform of simulated devices on a virtual clock. Sleeps and time-outs
// advance virtual time instead of waiting, and device models answer inside
// the port calls at virtual instants, so a dialogue that takes minutes on a
// real line runs in microseconds and always the same way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/platform.h"

namespace vx::virt {

// The device's side of a simulated line, handed to a model while the world is
// locked. Time is in microseconds of virtual time.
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
};

// A simulated device behind a path.
class IDeviceModel {
public:
    virtual ~IDeviceModel() = default;
    virtual void OnOpen() {}
    virtual void OnClose() {}
    // Bytes the host wrote, in order. Each carries the host's line speed at
    // the moment it was written (a model at another speed sees garbage).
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
    };
    void AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options);
    void AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model) {
        AddDevice(path, std::move(model), DeviceOptions{});
    }
    // The device goes away: open handles are cancelled, opens fail.
    void RemoveDevice(const std::string& path);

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

private:
    friend class VirtualDevice;
    friend class VirtualEvent;
    struct Slot;

    std::mutex m_mutex;  // the world: clock, devices, queues, events
    std::condition_variable m_cv;
    uint64_t m_nowUs = 0;
    bool m_stalled = false;
    int m_stalledReaders = 0;
    bool m_threadStartFails = false;
    std::string m_selfPath;
    std::map<std::string, std::shared_ptr<Slot>> m_slots;
};

}  // namespace vx::virt
