/*
 * Simulates devices, events and time under one mutex and one condition variable, shared by the
 * platform, its handles and its events. A write hands its bytes to the device model at once, the
 * model's replies are queued with future arrival times, and a read moves the clock to those times
 * instead of sleeping. Threads really wait only in stalled reads, in reads and event waits without
 * a limit, and in the wait for a stalled reader. Model callbacks run with the mutex held, so a
 * model must answer through its link and not call the platform's locking methods.
 */
#include "transport/virtual/virtual_platform.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace vx::virt {

// The result differs from the input for every byte and has its top bit set, so it is never 7-bit
// ASCII: 0x41 becomes 0xE4.
uint8_t GarbleByte(uint8_t b) { return static_cast<uint8_t>((b ^ 0xA5u) | 0x80u); }

class VirtualDevice;

struct RxByte {
    uint64_t atUs;
    uint8_t value;
    int baud;  // speed it was sent at, or kJudged once received
};
constexpr int kJudged = -1;

// Handles share ownership of the slot, so it stays valid for them after its path has left the map.
// Its fields are guarded by the world's mutex.
struct VirtualPlatform::Slot final : DeviceLink {
    std::string path;
    std::shared_ptr<IDeviceModel> model;
    DeviceOptions options;
    LineSettings line;
    std::deque<RxByte> rx;
    // Set by each write to when its last byte lands, which may be ahead of the world's clock.
    uint64_t deviceNowUs = 0;
    uint64_t lastArrivalUs = 0;
    bool present = true;
    bool open = false;
    std::vector<std::weak_ptr<VirtualDevice>> handles;

    uint64_t NowUs() const override { return deviceNowUs; }
    int HostBaud() const override { return line.baudRate; }
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        // A line carries one byte after the other: a reply cannot overtake
        // bytes that are still on their way.
        uint64_t t = std::max(deviceNowUs + delayUs, lastArrivalUs);
        // At 9600 baud a byte takes 1041 us: with the device at 5000, a delay of 2000 and an idle
        // line, two bytes arrive at 8041 and 9082. Arrival times never decrease along the queue,
        // and reading, purging and speed changes rely on that.
        const uint64_t step = ByteTimeUs(deviceBaud);
        for (size_t i = 0; i < count; ++i) {
            t += step;
            rx.push_back({t, data[i], deviceBaud});
        }
        lastArrivalUs = t;
    }
};

class VirtualDevice final : public IDevice {
public:
    VirtualDevice(VirtualPlatform& world, std::shared_ptr<VirtualPlatform::Slot> slot)
        : m_world(world), m_slot(std::move(slot)) {}

    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_world.m_mutex);
        // The stall is checked only on entry, so a read already past this point is not held. The
        // count and the wake-up are what WaitForStalledReader() looks for.
        if (m_world.m_stalled && !m_cancelled) {
            ++m_world.m_stalledReaders;
            m_world.m_cv.notify_all();
            m_world.m_cv.wait(lock, [this] { return m_cancelled || !m_world.m_stalled; });
            --m_world.m_stalledReaders;
            if (m_cancelled) return 0;
        }
        const bool bounded = timeoutMs >= 0;
        // Taken after any stall, so virtual time that passed during the stall does not use up the
        // time-out.
        const uint64_t deadline = m_world.m_nowUs + (bounded ? static_cast<uint64_t>(timeoutMs) * 1000u : 0u);
        int done = 0;
        auto& rx = m_slot->rx;
        while (!m_cancelled) {
            while (done < count && !rx.empty() && rx.front().atUs <= m_world.m_nowUs) {
                RxByte b = rx.front();
                rx.pop_front();
                // Speed is judged when the byte is taken, against the line as it is now, unless
                // SetLine() has already settled it.
                const bool clean = b.baud == kJudged || b.baud == m_slot->line.baudRate;
                buffer[done++] = clean ? b.value : GarbleByte(b.value);
            }
            if (done == count) break;
            // Jumps to the next arrival if it lies within the limit. With the clock at 0, bytes
            // due at 8041 and 9082, a count of 3 and a time-out of 100 ms, both are taken, then
            // the clock goes to 100000 and the result is 2.
            if (!rx.empty() && (!bounded || rx.front().atUs <= deadline)) {
                m_world.m_nowUs = std::max(m_world.m_nowUs, rx.front().atUs);
                continue;
            }
            if (bounded) {
                m_world.m_nowUs = std::max(m_world.m_nowUs, deadline);
                break;
            }
            // No limit and nothing on its way: only a cancel or another
            // thread can end this read.
            m_world.m_cv.wait(lock);
        }
        return m_cancelled ? 0 : done;
    }

    int Write(const uint8_t* buffer, int count, int /*timeoutMs*/) override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        if (m_cancelled || count <= 0) return 0;
        // Only the device's instant moves; the world's clock stays put. Four bytes at 9600 baud
        // written at 0 reach the model at 4164 us.
        auto& slot = *m_slot;
        // The device sees the bytes once they have crossed the line.
        slot.deviceNowUs = m_world.m_nowUs + static_cast<uint64_t>(count) * ByteTimeUs(slot.line.baudRate);
        slot.model->OnHostBytes(buffer, static_cast<size_t>(count), slot);
        // The model may have queued a reply, which a reader waiting without a limit must notice.
        m_world.m_cv.notify_all();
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
        // All refusals come before the first change, so a failed call leaves both the line and the
        // queued bytes as they were.
        if (m_cancelled || !opt.serial || opt.failSetLine) return false;
        if (opt.maxBaud > 0 && settings.baudRate > opt.maxBaud) return false;
        // What has arrived so far was received at the old speed.
        for (auto& b : m_slot->rx) {
            // Bytes still on their way keep their speed and are judged against the new setting
            // when read.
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
        // Bytes that have not arrived yet stay queued and can still be read later.
        if (rx) {
            auto& q = m_slot->rx;
            while (!q.empty() && q.front().atUs <= m_world.m_nowUs) q.pop_front();
        }
        return true;
    }

    void Cancel() override {
        std::lock_guard<std::mutex> lock(m_world.m_mutex);
        CancelLocked();
    }

    // The caller holds the world's mutex, which is not recursive. The early return runs OnClose()
    // once per handle and keeps an old, cancelled handle from closing a slot that has since been
    // reopened.
    void CancelLocked() {
        if (m_cancelled) return;
        m_cancelled = true;
        if (m_slot->open) {
            m_slot->open = false;
            m_slot->model->OnClose();
        }
        m_world.m_cv.notify_all();
    }

    // Dropping the last reference closes the device, so its path can be opened again.
    ~VirtualDevice() override {
        if (!m_cancelled) Cancel();
    }

private:
    // A plain reference: the platform must outlive its handles.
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
        if (!m_set) {
            // A timed wait on an unset event does not block: 250 ms adds 250000 us to the clock
            // and the wait fails at once.
            if (timeoutMs >= 0) {
                m_world.m_nowUs += static_cast<uint64_t>(timeoutMs) * 1000u;
                return false;
            }
            m_world.m_cv.wait(lock, [this] { return m_set; });
        }
        // Set() wakes every waiter, but the first to get here clears an auto-reset event, and the
        // others go back to waiting.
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

void VirtualPlatform::AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model,
                                DeviceOptions options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto slot = std::make_shared<Slot>();
    slot->path = path;
    slot->model = std::move(model);
    slot->options = options;
    // What a driver typically reports before anyone set the line up.
    slot->line.baudRate = 9600;
    slot->line.binary = false;
    slot->line.xonXoffOut = true;
    slot->line.xonXoffIn = true;
    slot->line.rtsOn = true;
    m_slots[path] = std::move(slot);
}

void VirtualPlatform::RemoveDevice(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(path);
    if (it == m_slots.end()) return;
    auto slot = it->second;
    m_slots.erase(it);
    slot->present = false;
    // Cancelling under the lock also matters for lifetime: if `dev` turns out to be the last
    // reference, its destructor finds the handle cancelled and does not lock the mutex again.
    for (auto& weak : slot->handles) {
        if (auto dev = weak.lock()) dev->CancelLocked();
    }
    m_cv.notify_all();
}

// Takes no lock itself, since HostLine() locks the same mutex.
int VirtualPlatform::HostBaud(const std::string& path) { return HostLine(path).baudRate; }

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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nowUs += static_cast<uint64_t>(ms) * 1000u;
}

std::shared_ptr<IDevice> VirtualPlatform::OpenDevice(const std::string& path, OpenFailure* why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_slots.find(path);
    if (it == m_slots.end() || !it->second->present) {
        if (why) *why = {OpenError::NotFound, 0};
        return nullptr;
    }
    // One handle at a time; cancelling or destroying it makes room for the next.
    if (it->second->open) {
        if (why) *why = {OpenError::Busy, 0};
        return nullptr;
    }
    auto& slot = it->second;
    slot->open = true;
    // Replies meant for the previous handle are dropped, and the arrival time is reset so that
    // they do not delay new ones. The line settings carry over.
    slot->rx.clear();
    slot->lastArrivalUs = 0;
    auto dev = std::make_shared<VirtualDevice>(*this, slot);
    slot->handles.erase(std::remove_if(slot->handles.begin(), slot->handles.end(),
                                       [](const auto& w) { return w.expired(); }),
                        slot->handles.end());
    slot->handles.push_back(dev);
    slot->model->OnOpen();
    return dev;
}

std::string VirtualPlatform::SerialDevicePath(const std::string& portName) {
    // An empty name stays empty instead of turning into the bare directory.
    if (portName.empty() || portName.find('/') != std::string::npos) return portName;
    return "/dev/" + portName;
}

uint32_t VirtualPlatform::TickMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Whole milliseconds, rounded down. The cast wraps after 2^32 ms, about 49.7 days of virtual
    // time.
    return static_cast<uint32_t>(m_nowUs / 1000u);
}

void VirtualPlatform::SleepMs(uint32_t ms) { AdvanceMs(ms); }

std::unique_ptr<IEvent> VirtualPlatform::CreateEvent(bool manualReset, bool initialState) {
    return std::make_unique<VirtualEvent>(*this, manualReset, initialState);
}

// `thread` must not be joinable on entry, because assigning to a running std::thread ends the
// process. The inner scope releases the mutex before the new thread starts.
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
