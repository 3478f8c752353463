// A simulated device as the platforms that drive it see it: the model that
// answers the host (IDeviceModel), the device's side of the line or HID
// interface it answers on (DeviceLink), and how the interface looks to the
// host (DeviceOptions). The virtual platform drives a model on a virtual
// clock; the real-time drivers (a pseudo-terminal, a HID interface in real
// time) drive the same models at steady-clock instants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace vx::virt {

// The device's side of a simulated line or HID interface, handed to a model
// while its driver is locked. Time is in microseconds of the driver's clock.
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

// How a simulated device looks to the host.
struct DeviceOptions {
    bool serial = true;  // a serial line: GetLine/SetLine work
    bool failSetLine = false;
    int maxBaud = 0;  // faster speeds are refused; 0: any speed
    // A USB serial adapter's latency timer: the device's bytes reach the
    // host when 62 wait in the adapter or this many milliseconds after the
    // first of them (see adapter_buffer.h); 1 ms once the host has asked for
    // low latency. 0: bytes reach the host as they come off the wire.
    uint32_t adapterLatencyMs = 0;
    // The driver has no low-latency mode: the host's request fails.
    bool refuseLowLatency = false;
    // The driver's low-latency flag before anyone opened the line.
    bool lowLatencyAtStart = false;

    // A HID interface (kind Report). Its path is the interface's own, the
    // one enumeration gives and messages carry; it can also be opened by its
    // node, which may change when it comes back.
    bool report = false;
    bool attributesReadable = true;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t versionNumber = 0;
    std::string node{};
    // Output reports longer than this are refused (the write fails); 0: any
    // length.
    int maxReportSize = 0;
    // Virtual time one output report takes to reach the device.
    uint32_t reportWriteUs = 0;
};

// A HID interface's options with the given identifiers.
DeviceOptions HidOptions(uint16_t vendorId, uint16_t productId, uint16_t versionNumber, std::string node = {});
// The HID interface at `path` as enumeration lists it.
HidInterfaceInfo ListedHidInterface(const std::string& path, const DeviceOptions& options);

// Time one byte (start, 8 data bits, stop) takes on a line at `baud`.
inline uint64_t ByteTimeUs(int baud) {
    return baud > 0 ? 10000000ull / static_cast<uint64_t>(baud) : 0;
}
// Time `bytes` bytes take one after the other on a line at `baud`, rounded
// up to the microsecond: a byte is never there sooner than the wire carries
// it (ByteTimeUs(460800) alone is 3 % short of a byte's 21.7 us).
inline uint64_t WireTimeUs(uint64_t bytes, int baud) {
    return baud > 0 ? (bytes * 10000000ull + static_cast<uint64_t>(baud) - 1) / static_cast<uint64_t>(baud) : 0;
}
// What a byte sent at one speed looks like when read at another.
inline uint8_t GarbleByte(uint8_t b) {
    return static_cast<uint8_t>((b ^ 0xA5u) | 0x80u);
}

}  // namespace vx::virt
