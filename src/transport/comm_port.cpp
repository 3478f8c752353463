/*
 * Opens a device, keeps one shared handle to it and moves bytes through that handle. OpenSerial
 * and OpenDevice both go through Open, which installs the handle; OpenSerial then has Configure
 * set the line up. Each read, write or purge works on its own copy of the handle. m_lock is held
 * only while shared state is copied or changed, never during device I/O, so Close can get in and
 * cancel a transfer that is still waiting.
 */
#include "transport/comm_port.h"

#include "transport/hid_discovery.h"

// A null platform selects the system's own. Only a reference is kept, so a platform passed in must
// outlive the port.
CCommPort::CCommPort(vx::IPlatform* platform)
    : m_platform(platform ? *platform : vx::SystemPlatform()) {}

CCommPort::~CCommPort() { Close(); }

// The returned copy keeps the device object alive for the caller even if Close() drops the member
// meanwhile.
std::shared_ptr<vx::IDevice> CCommPort::Handle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hFile;
}

bool CCommPort::IsValid() const { return Handle() != nullptr; }

std::string CCommPort::GetPath() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strPath;
}

vx::OpenFailure CCommPort::GetLastOpenFailure() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastOpenFailure;
}

std::string CCommPort::GetPortName() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strPortName;
}

void CCommPort::SetPortName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_strPortName = name;
}

int CCommPort::Open(const std::string& path) {
    // The old device is closed before the new one is tried, so a failed reopen leaves the port
    // closed.
    if (m_bOpen.load()) {
        Close();
        m_platform.SleepMs(50);
    }
    vx::OpenFailure why;
    auto device = m_hidOnly.load() ? m_platform.OpenHidDevice(path, &why) : m_platform.OpenDevice(path, &why);
    if (!device) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastOpenFailure = why;
        return 0;
    }
    const std::string stable = m_platform.StableDevicePath(path);
    std::shared_ptr<vx::IDevice> previous;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        previous = std::move(m_hFile);  // opened meanwhile by another thread
        m_hFile = std::move(device);
        m_strPath = stable;
        m_lastOpenFailure = {};
        // Until Configure() succeeds, Read() treats the device as one without a time-out.
        m_serial = false;
        m_bOpen.store(1);
    }
    if (previous) previous->Cancel();
    return 1;
}

int CCommPort::OpenSerial(const std::string& portName, int baudRate) {
    SetPortName(portName);
    // Stored before opening because Configure() takes the speed from here.
    m_nBaudRate.store(baudRate);
    if (!Open(m_platform.SerialDevicePath(portName))) return 0;
    return Configure();
}

int CCommPort::Configure() {
    auto device = Handle();
    if (!device) return 0;
    vx::LineSettings line;
    // Starting from the line's present settings keeps every field that is not assigned below.
    if (!device->GetLine(line)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastOpenFailure = {vx::OpenError::NotADevice, 0};
        return 0;
    }
    line.baudRate = m_nBaudRate.load();
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 1;
    line.binary = true;
    line.ctsFlow = false;
    line.dsrFlow = false;
    line.xonXoffOut = false;
    line.xonXoffIn = false;
    line.rtsOn = false;
    if (!device->SetLine(line)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastOpenFailure = {vx::OpenError::Other, 0};
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_serial = true;
    }
    // A USB serial adapter then passes every reply on within a millisecond
    // instead of holding it up to its latency timer (16 ms on many); a line
    // without the mode is used as it is. The driver gets its flags back
    // when the port is closed.
    (void)device->RequestLowLatency();
    // Drops bytes received or queued before the new settings applied.
    device->Purge(true, true);
    return 1;
}

int CCommPort::OpenDevice(const std::string& path) {
    if (m_bOpen.load()) return 1;
    std::string target = path;
    vx::UsbIdentity identity;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        identity = m_hidIdentity;
    }
    const bool none = identity.vendorId == 0 && identity.productId == 0 && identity.versionNumber == 0;
    // A given path is used as it is. An empty one is searched for only when at least one
    // identifier is non-zero.
    if (target.empty() && (none || !FindHidDevicePath(target, m_platform, identity))) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastOpenFailure = {vx::OpenError::NotFound, 0};
        return 0;
    }
    return Open(target);
}

int CCommPort::Close() {
    std::shared_ptr<vx::IDevice> device;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Tested under the lock, so when two threads close at once, one takes the handle and the
        // other returns 0.
        if (!m_bOpen.load()) return 0;
        m_bOpen.store(0);
        device = std::move(m_hFile);
        m_hFile.reset();
    }
    // Ends any transfer still waiting on the device; the handle itself goes
    // when the last user lets go of it.
    if (device) device->Cancel();
    return 1;
}

int CCommPort::Read(void* buffer, int count) {
    bool serial;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        serial = m_serial;
    }
    // A serial read of 64 bytes gets 1000 + 100 x 64 = 7400 ms; other devices get -1, no limit.
    return ReadWithin(buffer, count, serial ? ReadTimeoutMs(count) : -1);
}

int CCommPort::ReadWithin(void* buffer, int count, int timeoutMs) {
    auto device = Handle();
    if (!device || count <= 0) return 0;
    int n = device->Read(static_cast<uint8_t*>(buffer), count, timeoutMs);
    // The local reference keeps the old object's address from being reused, so a newly created
    // device cannot compare equal to it.
    if (Handle() != device) return 0;  // closed (or reopened) meanwhile
    if (n > 0) {
        if (const auto tap = TapOf()) (*tap)(false, static_cast<const uint8_t*>(buffer), n);
    }
    return n;
}

int CCommPort::Write(const void* buffer, int count) { return WriteWithin(buffer, count, WriteTimeoutMs(count)); }

int CCommPort::WriteWithin(const void* buffer, int count, int timeoutMs) {
    auto device = Handle();
    if (!device || count <= 0) return 0;
    int n = device->Write(static_cast<const uint8_t*>(buffer), count, timeoutMs);
    if (Handle() != device) return 0;
    if (n > 0) {
        // The flag is looked at after the write has ended, so hiding must stay on until the call
        // returns.
        if (const auto tap = TapOf()) (*tap)(true, m_tapHides.load() ? nullptr : static_cast<const uint8_t*>(buffer), n);
    }
    return n;
}

int CCommPort::ApplyBaudRate(int baudRate) {
    auto device = Handle();
    if (!device) return 0;
    vx::LineSettings line;
    if (!device->GetLine(line)) return 0;
    line.baudRate = baudRate;
    if (!device->SetLine(line)) return 0;
    // Stored only once the device has taken the speed; after a failure GetBaudRate() still gives
    // the old one.
    m_nBaudRate.store(baudRate);
    device->Purge(false, true);
    return 1;
}

int CCommPort::Purge(bool rx, bool tx) {
    auto device = Handle();
    return device && device->Purge(rx, tx) ? 1 : 0;
}
