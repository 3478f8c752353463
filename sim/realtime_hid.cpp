/*
 * Puts one model-driven HID interface in front of a base platform and runs it on the steady clock.
 * Write calls the model on the caller's own thread; the reports it answers with wait in the open
 * handle's queue until Read finds them due. Departures and returns go into a heap that a scheduler
 * thread works off, and each change is pushed to the monitors still alive. Platform, handle and
 * scheduler share one Core, with one mutex and one condition variable. The core's mutex may be
 * held while a monitor queue's is taken, so the opposite nesting would risk a deadlock.
 */
#include "sim/realtime_hid.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

#include "sim/virtual/report_queue.h"
#include "platform/clock_util.h"

namespace vx::sim {

namespace {

using Clock = std::chrono::steady_clock;

// The changes one monitor has still to hand out. The platform pushes the
// cradle's changes; a thread of the monitor forwards the base's.
struct ChangeQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DeviceChange> changes;
    bool cancelled = false;
    std::unique_ptr<IDeviceMonitor> base;  // set before the forwarder starts, never replaced

    void Push(DeviceChange change) {
        std::lock_guard<std::mutex> lock(mutex);
        if (cancelled) return;
        // Bounded: a monitor nobody reads keeps only the latest changes.
        if (changes.size() >= 256) changes.pop_front();
        changes.push_back(std::move(change));
        cv.notify_all();
    }
    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cancelled = true;
            cv.notify_all();
        }
        // Cancelled outside the lock, so the base's locking does not nest in ours; a change the
        // forwarder still receives is dropped by Push, as the flag is already set.
        if (base) base->Cancel();
    }
};

class RealTimeMonitor final : public IDeviceMonitor {
public:
    explicit RealTimeMonitor(std::shared_ptr<ChangeQueue> queue) : m_queue(std::move(queue)) {
        if (m_queue->base) {
            try {
                // The thread holds the queue and not the monitor, and ends once the base's Next
                // returns false.
                m_forwarder = std::thread([q = m_queue] {
                    DeviceChange change;
                    while (q->base->Next(change, -1)) q->Push(change);
                });
            } catch (const std::system_error&) {
                // Without the forwarder only the cradle's changes are heard.
            }
        }
    }
    ~RealTimeMonitor() override {
        // Must come before the join: the forwarder waits in the base's Next without a time-out,
        // and only cancelling the base's monitor brings it out.
        m_queue->Cancel();
        if (m_forwarder.joinable()) m_forwarder.join();
    }

    bool Next(DeviceChange& change, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_queue->mutex);
        auto ready = [this] { return m_queue->cancelled || !m_queue->changes.empty(); };
        if (timeoutMs < 0) {
            m_queue->cv.wait(lock, ready);
        } else {
            m_queue->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
        }
        // Cancellation wins over changes still queued; after a time-out or a cancel `change` is
        // left untouched.
        if (m_queue->cancelled || m_queue->changes.empty()) return false;
        change = std::move(m_queue->changes.front());
        m_queue->changes.pop_front();
        return true;
    }
    void Cancel() override { m_queue->Cancel(); }

private:
    std::shared_ptr<ChangeQueue> m_queue;
    std::thread m_forwarder;
};

class RealTimeDevice;

}  // namespace

// The world of the simulated interface, shared by the platform, its open
// handle and its scheduler. Everything here is guarded by `mutex`; the model
// is called with it held (as the virtual platform does with its world).
struct RealTimeHidPlatform::Core final : virt::DeviceLink {
    struct Timed {
        uint64_t atUs;
        uint64_t seq;
        bool leave;
    };

    std::mutex mutex;
    std::condition_variable cv;  // reports due, cancels, the scheduler's queue
    const uint64_t epochUs = MonotonicUs();
    std::shared_ptr<virt::IDeviceModel> model;
    virt::DeviceOptions options;
    std::string path;
    bool present = true;
    bool shutdown = false;
    bool stallWrites = false;
    // Not owned. CancelLocked resets it and the handle's destructor cancels, so it does not
    // outlive the handle.
    RealTimeDevice* open = nullptr;  // the host's handle, while it has one
    // The instant the model's delays count from: set on open, on each write and when a scheduled
    // change falls due, not running on in between.
    uint64_t deviceNowUs = 0;
    uint64_t lastArrivalUs = 0;
    std::vector<Timed> timed;  // a heap, earliest first
    uint64_t nextSeq = 0;
    std::vector<std::weak_ptr<ChangeQueue>> monitors;

    // Microseconds since the platform was made, and back to the clock.
    uint64_t Now() const { return MonotonicUs() - epochUs; }
    // Right only while MonotonicUs counts from the same origin as steady_clock.
    Clock::time_point At(uint64_t us) const { return Clock::time_point(std::chrono::microseconds(epochUs + us)); }

    // DeviceLink
    uint64_t NowUs() const override { return deviceNowUs; }
    int HostBaud() const override { return 0; }
    void Send(const uint8_t*, size_t, uint64_t, int) override {}
    void SendReport(const uint8_t* data, size_t count, uint64_t delayUs) override;
    void Leave(uint64_t delayUs) override { Schedule(deviceNowUs + delayUs, true); }
    void Return(uint64_t delayUs, const std::string&) override {
        // The interface keeps its path; the node it may change is not ours
        // to show.
        Schedule(deviceNowUs + delayUs, false);
    }
    void StallWrites() override { stallWrites = true; }

    // Called with the mutex held. The notify matters even when the heap is not empty: the
    // scheduler may be asleep until an instant later than the new one.
    void Schedule(uint64_t atUs, bool leave) {
        if (shutdown) return;
        timed.push_back({atUs, nextSeq++, leave});
        std::push_heap(timed.begin(), timed.end(), Later);
        cv.notify_all();
    }
    // Ordering by "later" puts the earliest entry at the front of the standard heap, and seq
    // settles ties: (500, 1), (500, 0) and (300, 2) come out as 300, then 500 with seq 0, then 500
    // with seq 1.
    static bool Later(const Timed& a, const Timed& b) { return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq; }

    void LeaveLocked();
    void ReturnLocked() {
        if (present || shutdown) return;
        present = true;
        AnnounceLocked(true);
    }
    void AnnounceLocked(bool arrived) {
        monitors.erase(std::remove_if(monitors.begin(), monitors.end(), [](const auto& w) { return w.expired(); }),
                       monitors.end());
        for (const auto& weak : monitors) {
            if (auto q = weak.lock()) q->Push({arrived, path});
        }
    }
    void RunScheduler() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!shutdown) {
            if (timed.empty()) {
                cv.wait(lock);
                continue;
            }
            // A copy, because the wait below releases the mutex and a Schedule meanwhile may
            // reallocate the vector. After each wait the loop starts over, as the front may have
            // changed or shutdown been set.
            const Timed next = timed.front();
            if (Now() < next.atUs) {
                cv.wait_until(lock, At(next.atUs));
                continue;
            }
            std::pop_heap(timed.begin(), timed.end(), Later);
            timed.pop_back();
            deviceNowUs = next.atUs;
            if (next.leave) {
                LeaveLocked();
            } else {
                ReturnLocked();
            }
        }
    }
};

namespace {

// The host's handle. Cancelling is final: when the cradle comes back, the host has to open it
// anew. The destructor takes the core's mutex, so a thread holding that must not drop the last
// reference.
class RealTimeDevice final : public IDevice {
public:
    using Core = RealTimeHidPlatform::Core;
    explicit RealTimeDevice(std::shared_ptr<Core> core) : m_core(std::move(core)) {}
    ~RealTimeDevice() override { Cancel(); }

    DeviceKind Kind() const override { return DeviceKind::Report; }

    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_core->mutex);
        const bool bounded = timeoutMs >= 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeoutMs : 0);
        while (!m_cancelled) {
            // Looked at before the deadline, so a read with time-out 0 still gets a report that is
            // already due.
            const int length = m_reports.PopDue(m_core->Now(), buffer, count);
            if (length >= 0) return length;
            if (bounded && Clock::now() >= deadline) return 0;
            if (!m_reports.Empty()) {
                const auto due = m_core->At(m_reports.NextDueUs());
                // Sleeps until the report or the deadline, whichever is first. With a 50 ms
                // time-out, a report due in 20 ms is returned then; one due in 80 ms stays queued
                // and the read returns 0 after 50 ms.
                m_core->cv.wait_until(lock, bounded ? std::min(due, deadline) : due);
            } else if (bounded) {
                m_core->cv.wait_until(lock, deadline);
            } else {
                m_core->cv.wait(lock);
            }
        }
        return 0;
    }

    int Write(const uint8_t* buffer, int count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_core->mutex);
        if (m_cancelled || count <= 0) return 0;
        const int max = m_core->options.maxReportSize;
        if (max > 0 && count > max) return 0;  // the driver refuses a report of that length
        if (m_core->stallWrites) {
            // The report never goes out: the write ends with its time-out
            // or when the handle is cancelled.
            const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
            // The condition variable is shared, so a wake-up may be meant for someone else; only
            // cancelling or the deadline ends the loop. A negative time-out leaves cancelling
            // alone, which LeaveLocked does when the cradle goes.
            while (!m_cancelled) {
                if (timeoutMs < 0) {
                    m_core->cv.wait(lock);
                } else if (m_core->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
                    break;
                }
            }
            return 0;
        }
        // Set before the call, since the model's delays count from it: a write at 1000000 us
        // answered with a delay of 2000 falls due at 1002000. The model calls back into the core
        // with the mutex held, so the link's methods must not lock it.
        m_core->deviceNowUs = m_core->Now();
        m_core->model->OnHostBytes(buffer, static_cast<size_t>(count), *m_core);
        m_core->cv.notify_all();
        return count;
    }

    bool GetLine(LineSettings&) override { return false; }
    bool SetLine(const LineSettings&) override { return false; }
    // The second flag is ignored: Write keeps nothing back that could be dropped.
    bool Purge(bool rx, bool) override {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (m_cancelled) return false;
        if (rx) m_reports.DropDue(m_core->Now());
        return true;
    }

    void Cancel() override {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        CancelLocked();
    }

    // With the core locked.
    void CancelLocked() {
        // Makes repeated cancels harmless, by the host, by a departure and by the destructor:
        // OnClose runs once for each open.
        if (m_cancelled) return;
        m_cancelled = true;
        m_reports.Clear();
        if (m_core->open == this) {
            // Reset before OnClose, so a report sent from there finds no open handle and is
            // dropped.
            m_core->open = nullptr;
            m_core->model->OnClose();
        }
        m_core->cv.notify_all();
    }
    void QueueLocked(uint64_t atUs, const uint8_t* data, size_t count) { m_reports.Push(atUs, data, count); }

private:
    std::shared_ptr<Core> m_core;
    bool m_cancelled = false;  // guarded by the core's mutex
    virt::ReportQueue m_reports;
};

}  // namespace

void RealTimeHidPlatform::Core::SendReport(const uint8_t* data, size_t count, uint64_t delayUs) {
    if (!open) return;  // nobody listens: the report is lost
    // Keeps reports in order: at device time 1000, a delay of 500 gives 1500; a second report with
    // a delay of 200 would be due at 1200 and is moved to 1500.
    const uint64_t t = std::max(deviceNowUs + delayUs, lastArrivalUs);
    open->QueueLocked(t, data, count);
    lastArrivalUs = t;
    cv.notify_all();
}

void RealTimeHidPlatform::Core::LeaveLocked() {
    if (!present) return;
    present = false;
    // The handle dies before the removal is announced, so a host that hears of it finds its reads
    // and writes already ending.
    if (open) open->CancelLocked();
    // Only a departure ends a stall; closing and reopening the handle does not.
    stallWrites = false;
    lastArrivalUs = 0;
    cv.notify_all();
    AnnounceLocked(false);
}

RealTimeHidPlatform::RealTimeHidPlatform(IPlatform& base, std::shared_ptr<virt::IDeviceModel> model,
                                         virt::DeviceOptions options, std::string path)
    : ForwardingPlatform(base), m_path(std::move(path)), m_core(std::make_shared<Core>()) {
    m_core->model = std::move(model);
    m_core->options = std::move(options);
    m_core->path = m_path;
    // A platform without its scheduler would leave the cradle off the bus
    // after its first restart; that cannot be worked around, so it throws
    // as any failed thread creation does.
    m_scheduler = std::thread([core = m_core] { core->RunScheduler(); });
}

RealTimeHidPlatform::~RealTimeHidPlatform() {
    std::vector<std::shared_ptr<ChangeQueue>> monitors;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->shutdown = true;
        m_core->timed.clear();
        if (m_core->open) m_core->open->CancelLocked();
        // Strong references keep these queues alive until they are cancelled below, after the
        // core's lock has been released.
        for (const auto& weak : m_core->monitors) {
            if (auto q = weak.lock()) monitors.push_back(std::move(q));
        }
        m_core->monitors.clear();
        m_core->cv.notify_all();
    }
    // Joined without the lock, which the scheduler needs to wake up and see the shutdown flag.
    if (m_scheduler.joinable()) m_scheduler.join();
    for (const auto& q : monitors) q->Cancel();
}

bool RealTimeHidPlatform::IsPresent() const {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    return m_core->present && !m_core->shutdown;
}

std::shared_ptr<IDevice> RealTimeHidPlatform::OpenDevice(const std::string& path, OpenFailure* why) {
    if (path != m_path) return Base().OpenDevice(path, why);
    std::lock_guard<std::mutex> lock(m_core->mutex);
    if (m_core->shutdown || !m_core->present) {
        if (why) *why = {OpenError::NotFound, 0};
        return nullptr;
    }
    if (m_core->open) {
        if (why) *why = {OpenError::Busy, 0};
        return nullptr;
    }
    auto device = std::make_shared<RealTimeDevice>(m_core);
    // Entered before OnHostOpen, because a model may answer at once and SendReport drops reports
    // while no handle is open.
    m_core->open = device.get();
    // Reports queued for an earlier handle must not hold back this one's.
    m_core->lastArrivalUs = 0;
    m_core->deviceNowUs = m_core->Now();
    m_core->model->OnHostOpen(*m_core);
    return device;
}

std::shared_ptr<IDevice> RealTimeHidPlatform::OpenHidDevice(const std::string& path, OpenFailure* why) {
    return path == m_path ? OpenDevice(path, why) : Base().OpenHidDevice(path, why);
}

std::string RealTimeHidPlatform::StableDevicePath(const std::string& path) {
    return path == m_path ? path : Base().StableDevicePath(path);
}
std::vector<HidInterfaceInfo> RealTimeHidPlatform::EnumerateHidInterfaces() {
    std::vector<HidInterfaceInfo> out;
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (m_core->present && !m_core->shutdown) out.push_back(virt::ListedHidInterface(m_path, m_core->options));
    }
    auto base = Base().EnumerateHidInterfaces();
    out.insert(out.end(), std::make_move_iterator(base.begin()), std::make_move_iterator(base.end()));
    return out;
}

std::unique_ptr<IDeviceMonitor> RealTimeHidPlatform::CreateHidMonitor() {
    auto queue = std::make_shared<ChangeQueue>();
    // May be null, and then no forwarder is started.
    queue->base = Base().CreateHidMonitor();
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (m_core->shutdown) return nullptr;
        // From here on changes are queued, even before the first Next. A cradle already on the bus
        // is not announced, so its presence has to be learnt by enumeration.
        m_core->monitors.push_back(queue);
    }
    return std::make_unique<RealTimeMonitor>(std::move(queue));
}

bool RealTimeHidPlatform::IsHidInterfacePath(const std::string& path) {
    return path == m_path || Base().IsHidInterfacePath(path);
}

}  // namespace vx::sim
