#include "sim/virtual/virtual_clock.h"

#include <algorithm>
#include <chrono>

namespace vx::virt {

namespace {

// Depth of unlocked runs on this thread: an announcement whose receiver
// calls back into the world must not start delivering the next one inside
// it; the outer run delivers them in order.
thread_local int t_flushDepth = 0;
// The clock whose time this thread is a member of (fair time).
thread_local VirtualClock* t_memberOf = nullptr;
// The longest real time a thread waits for a member that does not come to
// wait for time.
constexpr auto kFairWaitLimit = std::chrono::milliseconds(200);

class VirtualEvent final : public IEvent {
public:
    VirtualEvent(VirtualClock& clock, bool manual, bool initial) : m_clock(clock), m_manual(manual), m_set(initial) {}
    void Set() override {
        std::lock_guard<std::mutex> lock(m_clock.Mutex());
        m_set = true;
        m_clock.WakeAll();
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(m_clock.Mutex());
        m_set = false;
    }
    bool Wait(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_clock.Mutex());
        const uint64_t deadline = m_clock.NowLocked() + static_cast<uint64_t>(std::max(timeoutMs, 0)) * 1000u;
        // Changes due before the deadline happen first; one of them may
        // set the event (an arrival announced to a receiver that sets it).
        while (!m_set) {
            if (!m_clock.AwaitLocked(lock, UINT64_MAX, timeoutMs >= 0, deadline)) return false;
        }
        if (!m_manual) m_set = false;
        return true;
    }

private:
    VirtualClock& m_clock;
    const bool m_manual;
    bool m_set;  // guarded by the world's lock
};

}  // namespace

uint64_t VirtualClock::NowUs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowUs;
}

void VirtualClock::SetFair(bool fair) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fair = fair;
    BumpLocked();
}

void VirtualClock::AddMember() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_members;
}

void VirtualClock::BecomeMember() {
    t_memberOf = this;
}

void VirtualClock::EndMember() {
    if (t_memberOf == this) t_memberOf = nullptr;
    DropMember();
}

void VirtualClock::DropMember() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_members > 0) --m_members;
    BumpLocked();
    m_cv.notify_all();
}

void VirtualClock::BumpLocked() {
    ++m_epoch;
    m_ready = 0;
    m_goals.clear();
}

bool VirtualClock::GateLocked(std::unique_lock<std::mutex>& lock, uint64_t& targetUs) {
    if (!m_fair) return true;
    const bool member = t_memberOf == this;
    const uint64_t epoch = m_epoch;
    std::multiset<uint64_t>::iterator goal;
    if (member) {
        ++m_ready;
        goal = m_goals.insert(targetUs);
        m_cv.notify_all();
    }
    const auto giveUp = std::chrono::steady_clock::now() + kFairWaitLimit;
    for (;;) {
        if (m_epoch != epoch) return false;
        const int others = m_members - (member ? 1 : 0);
        const int othersReady = m_ready - (member ? 1 : 0);
        if (othersReady >= others) break;
        if (m_cv.wait_until(lock, giveUp) == std::cv_status::timeout) {
            if (m_epoch != epoch) return false;
            break;
        }
    }
    if (member) {
        m_goals.erase(goal);
        --m_ready;
    }
    if (!m_goals.empty()) targetUs = std::min(targetUs, *m_goals.begin());
    return true;
}

void VirtualClock::AdvanceMs(uint32_t ms) {
    AdvanceUs(static_cast<uint64_t>(ms) * 1000u);
}

void VirtualClock::AdvanceUs(uint64_t us) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t target = m_nowUs + us;
    while (!RunUntilLocked(lock, target)) {
    }
}

void VirtualClock::ScheduleCall(uint64_t atUs, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ScheduleLocked(atUs, [this, fn = std::move(fn)]() mutable { DeferLocked(std::move(fn)); });
}

std::unique_ptr<IEvent> VirtualClock::CreateEvent(bool manualReset, bool initialState) {
    return std::make_unique<VirtualEvent>(*this, manualReset, initialState);
}

void VirtualClock::ScheduleLocked(uint64_t atUs, std::function<void()> fn) {
    m_timed.push_back({atUs, m_nextTimedSeq++, std::move(fn)});
    std::push_heap(m_timed.begin(), m_timed.end(), Later);
    m_cv.notify_all();
}

uint64_t VirtualClock::NextTimedLocked() const {
    return m_timed.empty() ? UINT64_MAX : m_timed.front().atUs;
}

bool VirtualClock::RunUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t targetUs) {
    if (m_fair) {
        // Only a step forward waits for the others; what is due now is made
        // at once.
        const bool dueNow = !m_timed.empty() && m_timed.front().atUs <= m_nowUs;
        if (!dueNow && targetUs > m_nowUs) {
            const uint64_t wanted = targetUs;
            if (!GateLocked(lock, targetUs)) return false;
            if (m_timed.empty() || m_timed.front().atUs > targetUs) {
                if (targetUs > m_nowUs) {
                    m_nowUs = targetUs;
                    BumpLocked();
                    m_cv.notify_all();
                }
                // Lowered to another member's goal: this caller looks again.
                return targetUs >= wanted;
            }
        }
    }
    if (m_timed.empty() || m_timed.front().atUs > targetUs) {
        m_nowUs = std::max(m_nowUs, targetUs);
        return true;
    }
    std::pop_heap(m_timed.begin(), m_timed.end(), Later);
    Timed next = std::move(m_timed.back());
    m_timed.pop_back();
    m_nowUs = std::max(m_nowUs, next.atUs);
    if (m_fair) {
        BumpLocked();
        m_cv.notify_all();
    }
    next.fn();
    FlushLocked(lock);
    return false;
}

void VirtualClock::FlushLocked(std::unique_lock<std::mutex>& lock) {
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

bool VirtualClock::AwaitLocked(std::unique_lock<std::mutex>& lock, uint64_t dueUs, bool bounded, uint64_t deadlineUs) {
    if (dueUs != UINT64_MAX && (!bounded || dueUs <= deadlineUs)) {
        RunUntilLocked(lock, dueUs);
        return true;
    }
    if (bounded) return !RunUntilLocked(lock, deadlineUs);
    if (NextTimedLocked() != UINT64_MAX) {
        RunUntilLocked(lock, NextTimedLocked());
        return true;
    }
    if (m_fair && t_memberOf == this) {
        // Waiting for another thread to change the world: ready for time
        // to pass as far as the others want.
        const uint64_t epoch = m_epoch;
        ++m_ready;
        auto goal = m_goals.insert(UINT64_MAX);
        m_cv.notify_all();
        m_cv.wait(lock);
        if (m_epoch == epoch) {
            m_goals.erase(goal);
            --m_ready;
        }
        return true;
    }
    m_cv.wait(lock);
    return true;
}

}  // namespace vx::virt
