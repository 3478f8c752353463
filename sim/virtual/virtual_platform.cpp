/*
 * Simulates serial and HID devices that live in memory and run on virtual time. A slot holds a
 * device's state and serves its model as the link to the host, while a handle from OpenDevice is
 * the host's end of the same slot. A write hands bytes to the model, whose answers are queued with
 * their instants of arrival, and a read lets the clock run until they are due. One lock, the
 * clock's, guards all of this. Announcements and after-close calls are deferred and run unlocked
 * at a flush, so code that defers under the lock needs a flush after it.
 */
#include "sim/virtual/virtual_platform.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "sim/virtual/adapter_buffer.h"
#include "sim/virtual/report_queue.h"

namespace vx::virt {

class VirtualDevice;

// A stream byte on its way to the host. The two instants serve different questions: Read and Purge
// go by `atUs`, what the host can have by now, while SetLine goes by `wireUs`, at which speed the
// byte was received.
struct RxByte {
    uint64_t atUs;    // when the host gets it
    uint64_t wireUs;  // when it came off the wire (into the adapter, if any)
    uint8_t value;
    int baud;  // speed it was sent at, or kJudged once received
};
constexpr int kJudged = -1;

// The state of one device, which outlives both its handles and its absence: a device that leaves
// stays in m_slots with `present` false, so that it can return as the same slot.
struct VirtualPlatform::Slot final : DeviceLink {
    VirtualPlatform* world = nullptr;
    // Weak, since a slot that owned itself would never be freed. Leave and Return lock it, so that
    // the change they schedule keeps the slot alive until it has run.
    std::weak_ptr<Slot> self;
    std::string path;
    std::shared_ptr<IDeviceModel> model;
    DeviceOptions options;
    LineSettings line;
    std::deque<RxByte> rx;
    AdapterBuffer adapter;
    bool lowLatency = false;  // the driver's flag
    int lowLatencyRequests = 0;
    ReportQueue reports;
    // The instant the model takes for now. After a stream write it lies ahead of the clock,
    // because the bytes still have to cross the line.
    uint64_t deviceNowUs = 0;
    // When the last thing sent is through; Send and SendReport start nothing before it.
    uint64_t lastArrivalUs = 0;
    uint64_t seq = 0;  // order of plugging in
    bool present = true;
    bool open = false;
    bool stallWrites = false;
    std::vector<std::function<void()>> afterClose;
    // Weak because each handle owns the slot: strong pointers both ways would keep both alive for
    // good.
    std::vector<std::weak_ptr<VirtualDevice>> handles;

    uint64_t NowUs() const override { return deviceNowUs; }
    int HostBaud() const override { return line.baudRate; }
    // Queues a reply byte by byte. With the device at 1000, a delay of 500 and the last arrival at
    // 2000, the reply starts at 2000, not at 1500.
    void Send(const uint8_t* data, size_t count, uint64_t delayUs, int deviceBaud) override {
        // A line carries one byte after the other: a reply cannot overtake
        // bytes that are still on their way.
        const uint64_t start = std::max(deviceNowUs + delayUs, lastArrivalUs);
        uint64_t t = start;
        // An option of 16 gives a timer of 16000 us, or 1000 us with the low-latency flag on; an
        // option of 0 stays 0 whatever the flag says. The flag is looked at on each Send, so a
        // change does not touch bytes already queued.
        const uint32_t timerMs = options.adapterLatencyMs == 0 ? 0 : (lowLatency ? 1 : options.adapterLatencyMs);
        adapter.SetTimer(static_cast<uint64_t>(timerMs) * 1000u);
        for (size_t i = 0; i < count; ++i) {
            // Counted from the start of the reply rather than added up byte by byte, so that a
            // rounded byte time cannot drift over a long reply.
            t = start + WireTimeUs(i + 1, deviceBaud);
            size_t held = 0;
            // `held` comes back as the number of queued bytes that go out together with this one.
            // The loop below gives that many, from the newest back, the same instant; it runs
            // before this byte is pushed, so the byte is not counted among them.
            const uint64_t at = adapter.Arrive(t, held);
            // A full packet takes the bytes waiting with it.
            for (auto it = rx.rbegin(); held > 0 && it != rx.rend(); ++it, --held) it->atUs = at;
            rx.push_back({at, t, data[i], deviceBaud});
        }
        // The wire's instant, not the adapter's: the next reply waits for the line to be free, not
        // for the adapter to hand its bytes over.
        lastArrivalUs = t;
    }
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override {
        if (!open) return;  // nobody listens: the report is lost
        // The later of the two keeps the reports in order of time, which ReportQueue::Push
        // requires of its caller.
        const uint64_t t = std::max(deviceNowUs + delayUs, lastArrivalUs);
        reports.Push(t, data, count);
        lastArrivalUs = t;
    }
    void Leave(uint64_t delayUs) override;
    void Return(uint64_t delayUs, const std::string& newNode) override;
    // Holds until the device leaves; closing and opening it again does not end it. Only writes of
    // reports look at it.
    void StallWrites() override { stallWrites = true; }
};

// One opening of a slot. A cancel is final: the handle refuses everything from then on, and the
// host has to open the device again.
class VirtualDevice final : public IDevice {
public:
    VirtualDevice(VirtualPlatform& world, std::shared_ptr<VirtualPlatform::Slot> slot)
        : m_world(world), m_slot(std::move(slot)) {}

    DeviceKind Kind() const override { return m_slot->options.report ? DeviceKind::Report : DeviceKind::Stream; }

    // Gives back the bytes it got by the deadline, possibly fewer than `count`, and 0 once
    // cancelled even if some were already copied. A negative time-out means no limit.
    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        auto& clock = m_world.m_clock;
        std::unique_lock<std::mutex> lock(clock.Mutex());
        if (m_world.m_stalled && !m_cancelled) {
            // Counted and announced so that WaitForStalledReader sees this reader parked. Only a
            // cancel or the end of the stall lets it go on; its time-out does not run here.
            ++m_world.m_stalledReaders;
            clock.WakeAll();
            clock.WaitLocked(lock, [this] { return m_cancelled || !m_world.m_stalled; });
            --m_world.m_stalledReaders;
            if (m_cancelled) return 0;
        }
        const bool bounded = timeoutMs >= 0;
        // Taken after the stall, so that the caller still has its full time-out. At 2000 us, a
        // time-out of 50 ms ends at 52000.
        const uint64_t deadline = clock.NowLocked() + (bounded ? static_cast<uint64_t>(timeoutMs) * 1000u : 0u);
        if (m_slot->options.report) return ReadReport(lock, buffer, count, bounded, deadline);
        int done = 0;
        auto& rx = m_slot->rx;
        // AwaitLocked may stop at an unrelated change, so every step looks at the queue afresh.
        // Say 4 bytes are wanted within 10 ms from 0, with two due at 1000 and 2000 and nothing
        // else scheduled: time runs to 1000, to 2000, then to 10000, and the read returns 2.
        while (!m_cancelled) {
            while (done < count && !rx.empty() && rx.front().atUs <= clock.NowLocked()) {
                RxByte b = rx.front();
                rx.pop_front();
                // Judged by the line's speed at the moment of reading, unless SetLine has judged
                // the byte already. A byte sent at 115200 and read at 9600 comes out garbled.
                const bool clean = b.baud == kJudged || b.baud == m_slot->line.baudRate;
                buffer[done++] = clean ? b.value : GarbleByte(b.value);
            }
            if (done == count) break;
            // With no limit and nothing on its way, only a cancel or another
            // thread can end this read.
            if (!clock.AwaitLocked(lock, rx.empty() ? UINT64_MAX : rx.front().atUs, bounded, deadline)) break;
        }
        return m_cancelled ? 0 : done;
    }

    // Called with the world locked. One call hands out one report, and what does not fit is lost:
    // a 64-byte report read with a `count` of 16 copies 16 bytes and returns 64. A time-out or a
    // cancel gives 0.
    int ReadReport(std::unique_lock<std::mutex>& lock, uint8_t* buffer, int count, bool bounded, uint64_t deadline) {
        auto& clock = m_world.m_clock;
        auto& q = m_slot->reports;
        while (!m_cancelled) {
            const int length = q.PopDue(clock.NowLocked(), buffer, count);
            if (length >= 0) return length;
            if (!clock.AwaitLocked(lock, q.Empty() ? UINT64_MAX : q.NextDueUs(), bounded, deadline)) return 0;
        }
        return 0;
    }

    // Writing a report takes virtual time before the model sees it; a stream write hands the bytes
    // over at once and only dates them ahead. The time-out matters only while writes are stalled.
    int Write(const uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_world.m_clock.Mutex());
        if (m_cancelled || count <= 0) return 0;
        auto& slot = *m_slot;
        if (slot.options.report) {
            if (slot.options.maxReportSize > 0 && count > slot.options.maxReportSize) return 0;
            if (slot.stallWrites) {
                // The report never goes out: the write ends with its time-out
                // or when the device is cancelled.
                const uint64_t deadline =
                    m_world.m_clock.NowLocked() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000u;
                // A true result is only one step of the wait. With a negative time-out there is no
                // deadline, and only a cancel ends the loop.
                while (!m_cancelled && m_world.m_clock.AwaitLocked(lock, UINT64_MAX, timeoutMs >= 0, deadline)) {
                }
                return 0;
            }
            const uint64_t arrival = m_world.m_clock.NowLocked() + slot.options.reportWriteUs;
            // Time stops at each change on the way, and one of them may be the removal of this
            // very device, hence the look at m_cancelled after every stop. A report cancelled on
            // its way never reaches the model.
            while (!m_cancelled && !m_world.m_clock.RunUntilLocked(lock, arrival)) {
            }
            if (m_cancelled) return 0;
            // Set before the model is called, since the delays of its answers count from here.
            slot.deviceNowUs = m_world.m_clock.NowLocked();
            slot.model->OnHostBytes(buffer, static_cast<size_t>(count), slot);
            m_world.m_clock.WakeAll();
            m_world.m_clock.FlushLocked(lock);
            return count;
        }
        // The device sees the bytes once they have crossed the line.
        slot.deviceNowUs = m_world.m_clock.NowLocked() + WireTimeUs(static_cast<uint64_t>(count), slot.line.baudRate);
        // The model answers now, although the clock has not reached deviceNowUs. Its replies are
        // queued for later instants, and a read lets the time pass.
        slot.model->OnHostBytes(buffer, static_cast<size_t>(count), slot);
        m_world.m_clock.WakeAll();
        m_world.m_clock.FlushLocked(lock);
        return count;
    }

    bool GetLine(LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_world.m_clock.Mutex());
        if (m_cancelled || !m_slot->options.serial) return false;
        settings = m_slot->line;
        return true;
    }

    bool SetLine(const LineSettings& settings) override {
        std::lock_guard<std::mutex> lock(m_world.m_clock.Mutex());
        const auto& opt = m_slot->options;
        if (m_cancelled || !opt.serial || opt.failSetLine) return false;
        if (opt.maxBaud > 0 && settings.baudRate > opt.maxBaud) return false;
        // What has arrived so far was received at the old speed.
        for (auto& b : m_slot->rx) {
            // Goes by the wire, as a byte waiting in the adapter was already received at the old
            // speed. Wire instants never fall along the queue, so the first later one ends the
            // search.
            if (b.wireUs > m_world.m_clock.NowLocked()) break;
            if (b.baud != kJudged) {
                // Garbled in place and marked, so that Read neither garbles it twice nor clears
                // it. A byte sent at 115200 that came in at 9600 stays garbled even if the new
                // speed is 115200.
                if (b.baud != m_slot->line.baudRate) b.value = GarbleByte(b.value);
                b.baud = kJudged;
            }
        }
        m_slot->line = settings;
        return true;
    }

    // A byte that is off the wire but still held in the adapter counts as on its way and survives
    // the purge. Written bytes have nowhere to wait, so the second flag has no effect.
    bool Purge(bool rx, bool /*tx*/) override {
        std::lock_guard<std::mutex> lock(m_world.m_clock.Mutex());
        if (m_cancelled) return false;
        if (rx) {
            // What has arrived by now; what is still on its way stays.
            auto& q = m_slot->rx;
            while (!q.empty() && q.front().atUs <= m_world.m_clock.NowLocked()) q.pop_front();
            m_slot->reports.DropDue(m_world.m_clock.NowLocked());
        }
        return true;
    }

    bool RequestLowLatency() override {
        std::lock_guard<std::mutex> lock(m_world.m_clock.Mutex());
        auto& slot = *m_slot;
        if (m_cancelled || !slot.options.serial || slot.options.report) return false;
        // Counts refused requests too, but not those turned away by the check above.
        ++slot.lowLatencyRequests;
        if (slot.options.refuseLowLatency) return false;
        // Remembers that this handle turned the flag on. One that was on before stays on after the
        // close.
        if (!slot.lowLatency) m_setLowLatency = true;
        slot.lowLatency = true;
        return true;
    }

    void Cancel() override {
        std::unique_lock<std::mutex> lock(m_world.m_clock.Mutex());
        CancelLocked();
        m_world.m_clock.FlushLocked(lock);
    }

    // Needs the world locked and a flush afterwards, which runs the after-close calls.
    void CancelLocked() {
        // Beyond saving work, this protects a later opening: the slot may be open again under a
        // new handle, which the old one must not close.
        if (m_cancelled) return;
        m_cancelled = true;
        if (m_slot->open) {
            m_slot->open = false;
            // The driver gets its flag back as the host found it.
            if (m_setLowLatency) m_slot->lowLatency = false;
            m_slot->model->OnClose();
            // Deferred because these calls may come back into the world, whose lock is held here.
            for (auto& fn : m_slot->afterClose) m_world.m_clock.DeferLocked(std::move(fn));
            m_slot->afterClose.clear();
        }
        m_world.m_clock.WakeAll();
    }

    ~VirtualDevice() override {
        // LeaveLocked may let go of the last reference with the world locked. The handle is
        // cancelled by then, and this check keeps it from taking the lock a second time.
        if (!m_cancelled) Cancel();
    }

private:
    // The world has to outlive its handles, as even their destructor may lock its clock.
    VirtualPlatform& m_world;
    std::shared_ptr<VirtualPlatform::Slot> m_slot;
    std::atomic<bool> m_cancelled{false};  // written under the world's mutex
    bool m_setLowLatency = false;          // under the world's mutex
};

VirtualPlatform::VirtualPlatform() = default;
VirtualPlatform::~VirtualPlatform() = default;

void VirtualPlatform::Slot::Leave(uint64_t delayUs) {
    world->m_clock.ScheduleLocked(deviceNowUs + delayUs, [w = world, slot = self.lock()] { w->LeaveLocked(slot); });
}

void VirtualPlatform::Slot::Return(uint64_t delayUs, const std::string& newNode) {
    world->m_clock.ScheduleLocked(deviceNowUs + delayUs,
                                  [w = world, slot = self.lock(), newNode] { w->ReturnLocked(slot, newNode); });
}

// A path wins over a node, and only report devices are found by node. Absent devices are found
// too, so callers that need a present one must check.
std::shared_ptr<VirtualPlatform::Slot> VirtualPlatform::FindLocked(const std::string& pathOrNode) const {
    auto it = m_slots.find(pathOrNode);
    if (it != m_slots.end()) return it->second;
    // Without this an empty name would match the first report device that has no node set.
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
    slot->lowLatency = slot->options.lowLatencyAtStart;
    // Read now, because the move below leaves `slot` empty.
    const bool report = slot->options.report;
    m_slots[path] = std::move(slot);
    if (report) AnnounceLocked(true, path);
}

void VirtualPlatform::AddDevice(const std::string& path, std::shared_ptr<IDeviceModel> model, DeviceOptions options) {
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    AddDeviceLocked(path, std::move(model), std::move(options));
    m_clock.FlushLocked(lock);
}

// Cancelling the handles comes before the announcement, so their after-close calls are queued
// first and run before the host hears of the departure. A second leave does nothing and announces
// nothing.
void VirtualPlatform::LeaveLocked(const std::shared_ptr<Slot>& slot) {
    if (!slot->present) return;
    slot->present = false;
    for (auto& weak : slot->handles) {
        if (auto dev = weak.lock()) dev->CancelLocked();
    }
    slot->reports.Clear();
    slot->stallWrites = false;
    m_clock.WakeAll();
    if (slot->options.report) AnnounceLocked(false, slot->path);
}

void VirtualPlatform::ReturnLocked(const std::shared_ptr<Slot>& slot, const std::string& newNode) {
    auto it = m_slots.find(slot->path);
    // The world may have changed since the return was scheduled: the device may be removed,
    // replaced at its path or back already. In each case nothing happens.
    if (it == m_slots.end() || it->second != slot || slot->present) return;
    if (!newNode.empty()) slot->options.node = newNode;
    slot->present = true;
    m_clock.WakeAll();
    if (slot->options.report) AnnounceLocked(true, slot->path);
}

// Goes by the exact path, not the node. Unlike a mere leave, this forgets the slot, so a return
// scheduled for it earlier has no effect.
void VirtualPlatform::RemoveDevice(const std::string& path) {
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    auto it = m_slots.find(path);
    if (it == m_slots.end()) return;
    auto slot = it->second;
    LeaveLocked(slot);
    m_slots.erase(path);
    m_clock.FlushLocked(lock);
}

void VirtualPlatform::AnnounceLocked(bool arrived, const std::string& path) {
    // With no receiver at this moment the change is dropped, not kept for one set later.
    if (!m_sink) return;
    m_clock.DeferLocked([this, change = DeviceChange{arrived, path}] {
        std::function<void(const DeviceChange&)> sink;
        {
            std::lock_guard<std::mutex> lock(m_clock.Mutex());
            // Fetched again at delivery, so a receiver replaced meanwhile gets no new call. The
            // copy lets the call run unlocked, and the receiver may come back into the world.
            sink = m_sink;
        }
        if (sink) sink(change);
    });
}

// A delivery under way on another thread goes on with its copy of the old receiver, so what that
// one uses must live until it returns.
void VirtualPlatform::SetDeviceChangeSink(std::function<void(const DeviceChange&)> sink) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_sink = std::move(sink);
}

void VirtualPlatform::ScheduleRemoval(uint64_t atUs, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    // Looked up when due, not now: the device may be added after this call, and if there is none
    // by then nothing happens.
    m_clock.ScheduleLocked(atUs, [this, path] {
        if (auto slot = FindLocked(path)) LeaveLocked(slot);
    });
}

void VirtualPlatform::ScheduleReturn(uint64_t atUs, const std::string& path, const std::string& newNode) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_clock.ScheduleLocked(atUs, [this, path, newNode] {
        if (auto slot = FindLocked(path)) ReturnLocked(slot, newNode);
    });
}

void VirtualPlatform::ScheduleAddDevice(uint64_t atUs, const std::string& path, std::shared_ptr<IDeviceModel> model,
                                        DeviceOptions options) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_clock.ScheduleLocked(atUs, [this, path, model = std::move(model), options = std::move(options)]() mutable {
        AddDeviceLocked(path, std::move(model), std::move(options));
    });
}

// Runs once, after the next close, even if the device is not open yet. For an unknown path the
// call is dropped.
void VirtualPlatform::CallAfterClose(const std::string& path, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    if (auto slot = FindLocked(path)) slot->afterClose.push_back(std::move(fn));
}

bool VirtualPlatform::IsPresent(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot && slot->present;
}

bool VirtualPlatform::IsPacedLine(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot && slot->present && slot->options.serial && !slot->options.report;
}

std::string VirtualPlatform::NodePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot && slot->present ? slot->options.node : std::string();
}

int VirtualPlatform::HostBaud(const std::string& path) {
    return HostLine(path).baudRate;
}

LineSettings VirtualPlatform::HostLine(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto it = m_slots.find(path);
    if (it == m_slots.end()) return LineSettings{0};
    return it->second->line;
}

int VirtualPlatform::LowLatencyRequests(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot ? slot->lowLatencyRequests : 0;
}

bool VirtualPlatform::LowLatency(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot && slot->lowLatency;
}

// Holds back only reads that begin during the stall; one already waiting for data goes on. The
// wake-up releases the parked readers.
void VirtualPlatform::SetStalled(bool stalled) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_stalled = stalled;
    m_clock.WakeAll();
}

// Waits in real time with no limit until a reader is parked in Read; no virtual time passes
// through this wait.
void VirtualPlatform::WaitForStalledReader() {
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    m_clock.WaitLocked(lock, [this] { return m_stalledReaders > 0; });
}

void VirtualPlatform::SetThreadStartFails(bool fails) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_threadStartFails = fails;
}

std::shared_ptr<IDevice> VirtualPlatform::OpenDevice(const std::string& path, OpenFailure* why) {
    std::unique_lock<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    if (!slot || !slot->present) {
        if (why) *why = {OpenError::NotFound, 0};
        return nullptr;
    }
    if (slot->open) {
        if (why) *why = {OpenError::Busy, 0};
        return nullptr;
    }
    // One handle at a time. Data from before the opening is cleared, but the line settings, the
    // low-latency flag and stalled writes carry over.
    slot->open = true;
    slot->rx.clear();
    slot->adapter.Clear();
    slot->reports.Clear();
    slot->lastArrivalUs = 0;
    slot->deviceNowUs = m_clock.NowLocked();
    auto dev = std::make_shared<VirtualDevice>(*this, slot);
    // Drops handles that are gone, so that the list does not grow with every opening.
    slot->handles.erase(
        std::remove_if(slot->handles.begin(), slot->handles.end(), [](const auto& w) { return w.expired(); }),
        slot->handles.end());
    slot->handles.push_back(dev);
    // Comes last because the model may send at once: its data would be wiped by the clearing
    // above, and a report would be lost while `open` is false.
    slot->model->OnHostOpen(*slot);
    m_clock.FlushLocked(lock);
    return dev;
}

std::string VirtualPlatform::StableDevicePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    auto slot = FindLocked(path);
    return slot ? slot->path : path;
}

std::vector<HidInterfaceInfo> VirtualPlatform::EnumerateHidInterfaces() {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    std::vector<std::shared_ptr<Slot>> present;
    for (const auto& [key, slot] : m_slots) {
        if (slot->options.report && slot->present) present.push_back(slot);
    }
    // In the order of plugging in. A device that left and returned keeps its number and so its
    // place.
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
    std::vector<HidInterfaceInfo> out;
    for (const auto& slot : present) out.push_back(ListedHidInterface(slot->path, slot->options));
    return out;
}

std::string VirtualPlatform::SerialDevicePath(const std::string& portName) {
    // "ttyS0" becomes "/dev/ttyS0"; a name with a slash is taken for a path and stays as it is.
    if (portName.empty() || portName.find('/') != std::string::npos) return portName;
    return "/dev/" + portName;
}

bool VirtualPlatform::StartThread(std::function<void()> fn, std::thread& thread) {
    {
        std::lock_guard<std::mutex> lock(m_clock.Mutex());
        if (m_threadStartFails) return false;
        if (!m_clock.FairLocked()) return IPlatform::StartThread(std::move(fn), thread);
    }
    // A member from now: time waits for the new thread to come to its first
    // wait.
    m_clock.AddMember();
    auto& clock = m_clock;
    const bool started = IPlatform::StartThread(
        [&clock, fn = std::move(fn)] {
            // Membership is kept per thread, so it has to be taken on the new thread itself, while
            // the count was raised before the start.
            clock.BecomeMember();
            fn();
            clock.EndMember();
        },
        thread);
    // Takes the count back; otherwise steps of fair time would wait out their real-time limit for
    // a thread that never comes.
    if (!started) m_clock.DropMember();
    return started;
}

std::string VirtualPlatform::SelfExecutablePath() {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    return m_selfPath;
}

void VirtualPlatform::SetSelfExecutablePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_clock.Mutex());
    m_selfPath = path;
}

}  // namespace vx::virt
