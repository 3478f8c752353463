// The port through which the system talks to a device: a serial line opened
// by name with the protocol's line settings, or a device opened by path.
// Another thread may Close() the port while a Read or Write waits; the
// waiting call then returns 0 at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "transport/hid_discovery.h"

class CCommPort {
public:
    explicit CCommPort(vx::IPlatform* platform = nullptr);
    ~CCommPort();
    CCommPort(const CCommPort&) = delete;
    CCommPort& operator=(const CCommPort&) = delete;

    int Open(const std::string& path);
    int OpenSerial(const std::string& portName, int baudRate);
    // Sets the open serial line up for the protocols (and asks its driver
    // for low latency, see IDevice::RequestLowLatency).
    int Configure();
    // Opens the device at `path` unless the port is already open.
    int OpenDevice(const std::string& path);
    // From now on the port opens HID interfaces only: anything else at a
    // path is refused (GetLastOpenFailure: NotADevice), where the system can
    // tell without opening it.
    void SetHidOnly(bool hidOnly) { m_hidOnly.store(hidOnly); }
    // What OpenDevice("") looks for: the HID interface with these
    // identifiers. Without them an empty path finds nothing.
    void SetHidIdentity(const vx::UsbIdentity& identity) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hidIdentity = identity;
    }
    int Close();

    // Serial line: a read of n bytes ends after 1000 + 100 x n ms at most.
    // Other devices: a read ends when data comes or the port is closed.
    int Read(void* buffer, int count);
    // A read with its own time-out (< 0: none), for readers that need one.
    int ReadWithin(void* buffer, int count, int timeoutMs);
    int Write(const void* buffer, int count);
    // A write with its own time-out (< 0: none), for writers that need one.
    int WriteWithin(const void* buffer, int count, int timeoutMs);

    // Moves an open serial line to `baudRate`, keeping every other setting,
    // and drops what waits to be transmitted. 1 on success.
    int ApplyBaudRate(int baudRate);
    // Throws away received and/or pending output bytes.
    int Purge(bool rx, bool tx);

    std::string GetPath() const;
    // Why the last Open, OpenSerial or OpenDevice failed.
    vx::OpenFailure GetLastOpenFailure() const;
    bool IsValid() const;
    int IsOpen() const { return m_bOpen.load(); }

    std::string GetPortName() const;
    void SetPortName(const std::string& name);
    int GetBaudRate() const { return m_nBaudRate.load(); }
    // The speed Configure() sets; on the USB port also the COM job's target.
    void SetBaudRate(int baudRate) { m_nBaudRate.store(baudRate); }

    // Sees every byte the port sends (`sent`) or receives, as each read or
    // write ends, on the thread that made it; for a trace of the job. It
    // must return quickly and never call back into the port. Null: none.
    // `bytes` is null for bytes sent while hidden (their count is given).
    using Tap = std::function<void(bool sent, const uint8_t* bytes, int count)>;
    void SetTap(std::shared_ptr<const Tap> tap) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_tap = std::move(tap);
    }
    // While set, what is written reaches the tap as its length only: the
    // handshake words are a secret of the host and stay out of traces.
    void HideFromTap(bool hide) { m_tapHides.store(hide); }

    static int ReadTimeoutMs(int count) { return 1000 + 100 * count; }
    static int WriteTimeoutMs(int count) { return 1000 + 100 * count; }

private:
    std::shared_ptr<vx::IDevice> Handle() const;
    std::shared_ptr<const Tap> TapOf() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_tap;
    }

    vx::IPlatform& m_platform;
    mutable std::mutex m_lock;  // guards the handle and the strings
    std::string m_strPath;
    std::atomic<int> m_bOpen{0};
    std::shared_ptr<vx::IDevice> m_hFile;
    bool m_serial = false;  // time-outs of a serial line apply
    std::atomic<bool> m_hidOnly{false};
    vx::UsbIdentity m_hidIdentity;  // under m_lock
    std::string m_strPortName;
    std::atomic<int> m_nBaudRate{9600};
    vx::OpenFailure m_lastOpenFailure;
    std::shared_ptr<const Tap> m_tap;  // under m_lock
    std::atomic<bool> m_tapHides{false};
};
