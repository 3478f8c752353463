#include "sim/virtual/virtual_platform.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace vx::virt {

uint8_t GarbleByte(uint8_t b) {
    return static_cast<uint8_t>((b ^ 0xA5u) | 0x80u);
}

class VirtualDevice;

struct RxByte {
    uint64_t atUs;
    uint8_t value;
    int baud;  // speed it was sent at, or kJudged once received
};
constexpr int kJudged = -1;

struct RxReport {
    uint64_t atUs;
    std::vector<uint8_t> bytes;
};

struct VirtualPlatform::Slot final : DeviceLink {
    VirtualPlatform* world = nullptr;
    std::weak_ptr<Slot> self;
    std::string path;
    std::shared_ptr<IDeviceModel> model;
    DeviceOptions options;
    LineSettings line;
    std::deque<RxByte> rx;
    std::deque<RxReport> reports;
    uint64_t deviceNowUs = 0;
    uint64_t lastArrivalUs = 0;
    uint64_t seq = 0;  // order of plugging in
    bool present = true;
    bool open = false;
    bool stallWrites = false;
    std::vector<std::function<void()>> afterClose;
    std::vector<std::weak_ptr<VirtualDevice>> handles;

    uint64_t NowUs() const override { return deviceNowUs; }
    int HostBaud() const override { return line.baudRate; }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        // A line carries one byte after the other: a reply cannot overtake
        // bytes that are still on their way.
        uint64_t t = std::max(deviceNowUs + delayUs, lastArrivalUs);
        const uint64_t step = ByteTimeUs(deviceBaud);
        for (size_t i = 0; i < count; ++i) {
            t += step;
            rx.push_back({t, data[i], deviceBaud});
        }
        lastArrivalUs = t;
    }
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override {
        if (!open) return;  // nobody listens: the report is lost
        const uint64_t t = std::max(deviceNowUs + delayUs, lastArrivalUs);
        reports.push_back({t, std::vector<uint8_t>(data, data + count)});
        lastArrivalUs = t;
    }
    void Leave(uint64_t delayUs) override;
    void Return(uint64_t delayUs, const std::string& newNode) override;
    void StallWrites() override { stallWrites = true; }
};

class VirtualDevice final : public IDevice {
public:
    VirtualDevice(VirtualPlatform& world, std::shared_ptr<VirtualPlatform::Slot> slot)
        : m_world(world), m_slot(std::move(slot)) {}

    DeviceKind Kind() const override { return m_slot->options.report ? DeviceKind::Report : DeviceKind::Stream; }

    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_world.m_mutex);
        if (m_world.m_stalled && !m_cancelled) {
            ++m_world.m_stalledReaders;
            m_world.m_cv.notify_all();
            m_world.m_cv.wait(lock, [this] { return m_cancelled || !m_world.m_stalled; });
            --m_world.m_stalledReaders;
            if (m_cancelled) return 0;
        }
        const bool bounded = timeoutMs >= 0;
        const uint64_t deadline = m_world.m_nowUs + (bounded ? static_cast<uint64_t>(timeoutMs) * 1000u : 0u);
        if (m_slot->options.report) return ReadReport(lock, buffer, count, bounded, deadline);
        int done = 0;
        auto& rx = m_slot->rx;
        while (!m_cancelled) {
            while (done < count && !rx.empty() && rx.front().atUs <= m_world.m_nowUs) {
                RxByte b = rx.front();
                rx.pop_front();
                const bool clean = b.baud == kJudged || b.baud == m_slot->line.baudRate;
                buffer[done++] = clean ? b.value : GarbleByte(b.value);
            }
            if (done == count) break;
            if (!rx.empty() && (!bounded || rx.front().atUs <= deadline)) {
                m_world.RunUntilLocked(lock, rx.front().atUs);
                continue;
            }
            if (bounded) {
                if (!m_world.RunUntilLocked(lock, deadline)) continue;
                break;
            }
            if (m_world.NextTimedLocked() != UINT64_MAX) {
                m_world.RunUntilLocked(lock, m_world.NextTimedLocked());
                continue;
            }
            // No limit and nothing on its way: only a cancel or another
            // thread can end this read.
            m_world.m_cv.wait(lock);
        }
        return m_cancelled ? 0 : done;
    }

    int ReadReport(std::unique_lock<std::mutex>& lock, uint8_t* buffer, int count, bool bounded, uint64_t deadline) {
        auto& q = m_slot->reports;
        while (!m_cancelled) {
            if (!q.empty() && q.front().atUs <= m_world.m_nowUs) {
                RxReport r = std::move(q.front());
                q.pop_front();
                const size_t n = std::min(r.bytes.size(), static_cast<size_t>(std::max(count, 0)));
                std::copy(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(n), buffer);
                return static_cast<int>(r.bytes.size());
            }
            if (!q.empty() && (!bounded || q.front().atUs <= deadline)) {
                m_world.RunUntilLocked(lock, q.front().atUs);
                continue;
            }
            if (bounded) {
                if (!m_world.RunUntilLocked(lock, deadline)) continue;
                return 0;
            }
            if (m_world.NextTimedLocked() != UINT64_MAX) {
                m_world.RunUntilLocked(lock, m_world.NextTimedLocked());
                continue;
            }
            m_world.m_cv.wait(lock);
        }
        return 0;
    }

    int Write(const uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_world.m_mutex);
        if (m_cancelled || count <= 0) return 0;
        auto& slot = *m_slot;
        if (slot.options.report) {
            if (slot.options.maxReportSize > 0 && count > slot.options.maxReportSize) return 0;
            if (slot.stallWrites) {
                // The report never goes out: the write ends with its time-out
                // or when the device is cancelled.
                const uint64_t deadline = m_world.m_nowUs + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000u;
                while (!m_cancelled) {
                    if (timeoutMs >= 0) {
                        if (m_world.RunUntilLocked(lock, deadline)) break;
                    } else if (m_world.NextTimedLocked() != UINT64_MAX) {
                        m_world.RunUntilLocked(lock, m_world.NextTimedLocked());
                    } else {
                        m_world.m_cv.wait(lock);
                    }
                }
                return 0;
            }
            const uint64_t arrival = m_world.m_nowUs + slot.options.reportWriteUs;
            while (!m_cancelled && !m_world.RunUntilLocked(lock, arrival)) {
            }
            if (m_cancelled) return 0;
            slot.deviceNowUs = m_world.m_nowUs;
            slot.model->OnHostBytes(buffer, static_cast<size_t>(count), slot);
            m_world.m_cv.notify_all();
            m_world.FlushLocked(lock);
            return count;
        }
        // The device sees the bytes once they have crossed the line.
        slot.deviceNowUs = m_world.m_nowUs + static_cast<uint64_t>(count) * ByteTimeUs(slot.line.baudRate);
        slot.model->OnHostBytes(buffer, static_cast<size_t>(count), slot);
        m_world.m_cv.notify_all();
        m_world.FlushLocked(lock);
        return count;
    }

    bool GetLine(LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        if (m_cancelled || !m_slot->options.serial) return false;
        settings = m_slot->line;
        return true;
    }

    bool SetLine(const LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        const auto& opt = m_slot->options;
        if (m_cancelled || !opt.serial || opt.failSetLine) return false;
        if (opt.maxBaud > 0 && settings.baudRate > opt.maxBaud) return false;
        // What has arrived so far was received at the old speed.
        for (auto& b : m_slot->rx) {
            if (b.atUs > m_world.m_nowUs) break;
            if (b.baud != kJudged) {
                if (b.baud != m_slot->line.baudRate) b.value = GarbleByte(b.value);
                b.baud = kJudged;
            }
        }
        m_slot->line = settings;
        return true;
    }

    bool Purge(bool rx, bool /*tx*/) override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        if (m_cancelled) return false;
        if (rx) {
            // What has arrived by now; what is still on its way stays.
            auto& q = m_slot->rx;
            while (!q.empty() && q.front().atUs <= m_world.m_nowUs) q.pop_front();
            auto& reports = m_slot->reports;
            while (!reports.empty() && reports.front().atUs <= m_world.m_nowUs) reports.pop_front();
        }
        return true;
    }

    void Cancel() override {
        std::unique_lock<std::mutex> lock(m_world.m_mutex);
        CancelLocked();
        m_world.FlushLocked(lock);
    }

    void CancelLocked() {
        if (m_cancelled) return;
        m_cancelled = true;
        if (m_slot->open) {
            m_slot->open = false;
            m_slot->model->OnClose();
            for (auto& fn : m_slot->afterClose) m_world.m_unlocked.push_back(std::move(fn));
            m_slot->afterClose.clear();
        }
        m_world.m_cv.notify_all();
    }

    ~VirtualDevice() override {
        if (!m_cancelled) Cancel();
    }

private:
    VirtualPlatform& m_world;
    std::shared_ptr<VirtualPlatform::Slot> m_slot;
    std::atomic<bool> m_cancelled{false};  // written under the world's mutex
};

class VirtualEvent final : public IEvent {
public:
    VirtualEvent(VirtualPlatform& world, bool manual, bool initial)
        : m_world(world), m_manual(manual), m_set(initial) {}
    void Set() override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        m_set = true;
        m_world.m_cv.notify_all();
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        m_set = false;
    }
    bool Wait(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_world.m_mutex);
        const uint64_t deadline = m_world.m_nowUs + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000u;
        // Changes due before the deadline happen first; one of them may
        // set the event (an arrival announced to a receiver that sets it).
        while (!m_set) {
            if (timeoutMs >= 0) {
                if (m_world.RunUntilLocked(lock, deadline) && !m_set) return false;
            } else if (m_world.NextTimedLocked() != UINT64_MAX) {
                m_world.RunUntilLocked(lock, m_world.NextTimedLocked());
            } else {
                m_world.m_cv.wait(lock);
            }
        }
        if (!m_manual) m_set = false;
        return true;
    }

private:
    VirtualPlatform& m_world;
    const bool m_manual;
    bool m_set;
};

VirtualPlatform::VirtualPlatform() = default;
VirtualPlatform::~VirtualPlatform() = default;

namespace {
// Depth of unlocked runs on this thread: an announcement whose receiver
// calls back into the world must not start delivering the next one inside
// it; the outer run delivers them in order.
thread_local int t_flushDepth = 0;
}  // namespace

void VirtualPlatform::Slot::Leave(uint64_t delayUs) {
    world->ScheduleLocked(deviceNowUs + delayUs, [w = world, slot = self.lock()] { w->LeaveLocked(slot); });
}

void VirtualPlatform::Slot::Return(uint64_t delayUs, const std::string& newNode) {
    world->ScheduleLocked(deviceNowUs + delayUs,
                          [w = world, slot = self.lock(), newNode] { w->ReturnLocked(slot, newNode); });
}

VirtualPlatform::DeviceOptions VirtualPlatform::HidOptions(uint16_t vendorId, uint16_t productId,
                                                           uint16_t versionNumber, std::string node) {
    DeviceOptions o;
    o.serial = false;
    o.report = true;
    o.vendorId = vendorId;
    o.productId = productId;
    o.versionNumber = versionNumber;
    o.node = std::move(node);
    return o;
}

std::shared_ptr<VirtualPlatform::Slot> VirtualPlatform::FindLocked(const std::string& pathOrNode) const {
    auto it = m_slots.find(pathOrNode);
    if (it != m_slots.end()) return it->second;
    if (pathOrNode.empty()) return nullptr;
    for (const auto& [key, slot] : m_slots) {
        if (slot->options.report && slot->options.node == pathOrNode) return slot;
    }
    return nullptr;
}

void VirtualPlatform::AddDeviceLocked(const std::string& path, std::shared_ptr<IDeviceModel> model,
                                      DeviceOptions options) {
    auto slot = std::make_shared<Slot>();
    slot->world = this;
    slot->self = slot;
    slot->path = path;
    slot->model = std::move(model);
    slot->options = std::move(options);
    slot->seq = m_nextSlotSeq++;
    // What a driver typically reports before anyone set the line up.
    slot->line.baudRate = 9600;
    slot->line.binary = false;
    slot->line.xonXoffOut = true;
    slot->line.xonXoffIn = true;
    slot->line.rtsOn = true;
    const bool report = slot->options.report;
    m_slots[path] = std::move(slot);
    if (report) AnnounceLocked(true, path);
}

void VirtualPlatform::AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options) {
    std::unique_lock<std::mutex> lock(m_mutex);
    AddDeviceLocked(path, std::move(model), std::move(options));
    FlushLocked(lock);
}

void VirtualPlatform::LeaveLocked(const std::shared_ptr<Slot>& slot) {
    if (!slot->present) return;
    slot->present = false;
    for (auto& weak : slot->handles) {
        if (auto dev = weak.lock()) dev->CancelLocked();
    }
    slot->reports.clear();
    slot->stallWrites = false;
    m_cv.notify_all();
    if (slot->options.report) AnnounceLocked(false, slot->path);
}

void VirtualPlatform::ReturnLocked(const std::shared_ptr<Slot>& slot, const std::string& newNode) {
    auto it = m_slots.find(slot->path);
    if (it == m_slots.end() || it->second != slot || slot->present) return;
    if (!newNode.empty()) slot->options.node = newNode;
    slot->present = true;
    m_cv.notify_all();
    if (slot->options.report) AnnounceLocked(true, slot->path);
}

void VirtualPlatform::RemoveDevice(const std::string& path) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_slots.find(path);
    if (it == m_slots.end()) return;
    auto slot = it->second;
    LeaveLocked(slot);
    m_slots.erase(path);
    FlushLocked(lock);
}

void VirtualPlatform::AnnounceLocked(bool arrived, const std::string& path) {
    if (!m_sink) return;
    m_unlocked.push_back([this, change = DeviceChange{arrived, path}] {
        std::function<void(const DeviceChange&)> sink;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sink = m_sink;
        }
        if (sink) sink(change);
    });
}

void VirtualPlatform::SetDeviceChangeSink(std::function<void(const DeviceChange&)> sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

void VirtualPlatform::ScheduleLocked(uint64_t atUs, std::function<void()> fn) {
    m_timed.push_back({atUs, m_nextTimedSeq++, std::move(fn)});
    std::push_heap(m_timed.begin(), m_timed.end(),
                   [](const Timed& a, const Timed& b) { return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq; });
    m_cv.notify_all();
}

uint64_t VirtualPlatform::NextTimedLocked() const {
    return m_timed.empty() ? UINT64_MAX : m_timed.front().atUs;
}

bool VirtualPlatform::RunUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t targetUs) {
    if (m_timed.empty() || m_timed.front().atUs > targetUs) {
        m_nowUs = std::max(m_nowUs, targetUs);
        return true;
    }
    std::pop_heap(m_timed.begin(), m_timed.end(),
                  [](const Timed& a, const Timed& b) { return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq; });
    Timed next = std::move(m_timed.back());
    m_timed.pop_back();
    m_nowUs = std::max(m_nowUs, next.atUs);
    next.fn();
    FlushLocked(lock);
    return false;
}

void VirtualPlatform::FlushLocked(std::unique_lock<std::mutex>& lock) {
    if (t_flushDepth > 0) return;
    ++t_flushDepth;
    while (!m_unlocked.empty()) {
        auto fn = std::move(m_unlocked.front());
        m_unlocked.pop_front();
        lock.unlock();
        fn();
        lock.lock();
    }
    --t_flushDepth;
}

void VirtualPlatform::ScheduleRemoval(uint64_t atUs, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScheduleLocked(atUs, [this, path] {
        if (auto slot = FindLocked(path)) LeaveLocked(slot);
    });
}

void VirtualPlatform::ScheduleReturn(uint64_t atUs, const std::string& path, const std::string& newNode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScheduleLocked(atUs, [this, path, newNode] {
        if (auto slot = FindLocked(path)) ReturnLocked(slot, newNode);
    });
}

void VirtualPlatform::ScheduleAddDevice(uint64_t atUs, const std::string& path, std::shared_ptr<IDeviceModel> model,
                                        DeviceOptions options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScheduleLocked(atUs, [this, path, model = std::move(model), options = std::move(options)]() mutable {
        AddDeviceLocked(path, std::move(model), std::move(options));
    });
}

void VirtualPlatform::ScheduleCall(uint64_t atUs, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScheduleLocked(atUs, [this, fn = std::move(fn)]() mutable { m_unlocked.push_back(std::move(fn)); });
}

void VirtualPlatform::CallAfterClose(const std::string& path, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto slot = FindLocked(path)) slot->afterClose.push_back(std::move(fn));
}

bool VirtualPlatform::IsPresent(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto slot = FindLocked(path);
    return slot && slot->present;
}

std::string VirtualPlatform::NodePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto slot = FindLocked(path);
    return slot && slot->present ? slot->options.node : std::string();
}

int VirtualPlatform::HostBaud(const std::string& path) {
    return HostLine(path).baudRate;
}

LineSettings VirtualPlatform::HostLine(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(path);
    if (it == m_slots.end()) return LineSettings{0};
    return it->second->line;
}

void VirtualPlatform::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalled = stalled;
    m_cv.notify_all();
}

void VirtualPlatform::WaitForStalledReader() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_stalledReaders > 0; });
}

void VirtualPlatform::SetThreadStartFails(bool fails) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadStartFails = fails;
}

uint64_t VirtualPlatform::NowUs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowUs;
}

void VirtualPlatform::AdvanceMs(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_nowUs + static_cast<uint64_t>(ms) * 1000u;
    while (!RunUntilLocked(lock, target)) {
    }
}

std::shared_ptr<IDevice> VirtualPlatform::OpenDevice(const std::string& path, OpenFailure* why) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto slot = FindLocked(path);
    if (!slot || !slot->present) {
        if (why) *why = {OpenError::NotFound, 0};
        return nullptr;
    }
    if (slot->open) {
        if (why) *why = {OpenError::Busy, 0};
        return nullptr;
    }
    slot->open = true;
    slot->rx.clear();
    slot->reports.clear();
    slot->lastArrivalUs = 0;
    slot->deviceNowUs = m_nowUs;
    auto dev = std::make_shared<VirtualDevice>(*this, slot);
    slot->handles.erase(
        std::remove_if(slot->handles.begin(), slot->handles.end(), [](const auto& w) { return w.expired(); }),
        slot->handles.end());
    slot->handles.push_back(dev);
    slot->model->OnHostOpen(*slot);
    FlushLocked(lock);
    return dev;
}

std::string VirtualPlatform::StableDevicePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto slot = FindLocked(path);
    return slot ? slot->path : path;
}

std::vector<HidInterfaceInfo> VirtualPlatform::EnumerateHidInterfaces() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Slot>> present;
    for (const auto& [key, slot] : m_slots) {
        if (slot->options.report && slot->present) present.push_back(slot);
    }
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
    std::vector<HidInterfaceInfo> out;
    for (const auto& slot : present) {
        HidInterfaceInfo info;
        info.path = slot->path;
        info.attributesRead = slot->options.attributesReadable;
        if (info.attributesRead) {
            info.vendorId = slot->options.vendorId;
            info.productId = slot->options.productId;
            info.versionNumber = slot->options.versionNumber;
        }
        out.push_back(std::move(info));
    }
    return out;
}

uint64_t VirtualPlatform::HighResolutionCounter() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowUs * 1000u;
}

void VirtualPlatform::SpinStep() {
    AdvanceMs(1);
}

std::string VirtualPlatform::SerialDevicePath(const std::string& portName) {
    if (portName.empty() || portName.find('/') != std::string::npos) return portName;
    return "/dev/" + portName;
}

uint32_t VirtualPlatform::TickMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_nowUs / 1000u);
}

void VirtualPlatform::SleepMs(uint32_t ms) {
    AdvanceMs(ms);
}

std::unique_ptr<IEvent> VirtualPlatform::CreateEvent(bool manualReset, bool initialState) {
    return std::make_unique<VirtualEvent>(*this, manualReset, initialState);
}

bool VirtualPlatform::StartThread(std::function<void()> fn, std::thread& thread) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_threadStartFails) return false;
    }
    try {
        thread = std::thread(std::move(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::string VirtualPlatform::SelfExecutablePath() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_selfPath;
}

void VirtualPlatform::SetSelfExecutablePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_selfPath = path;
}

}  // namespace vx::virt
