// Virtual time and what is scheduled on it, for a world of simulated devices.
// Time passes only when a thread lets it pass (a sleep, a timed wait or read);
// the changes scheduled on the way happen at their instants, in order. The
// clock's lock is the world's lock: the devices keep their state under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/platform.h"

namespace vx::virt {

class VirtualClock {
public:
    // The world's lock.
    std::mutex& Mutex() { return m_mutex; }

    uint64_t NowUs();
    // Lets `ms` of virtual time pass, making the changes due on the way.
    void AdvanceMs(uint32_t ms);
    void AdvanceUs(uint64_t us);
    // At `atUs`: `fn` runs on the thread that lets the time pass, without
    // the world locked.
    void ScheduleCall(uint64_t atUs, std::function<void()> fn);
    // An event whose timed waits let virtual time pass.
    std::unique_ptr<IEvent> CreateEvent(bool manualReset, bool initialState);

    // With the world locked. ------------------------------------------------
    uint64_t NowLocked() const { return m_nowUs; }
    // `fn` runs at `atUs` with the world locked.
    void ScheduleLocked(uint64_t atUs, std::function<void()> fn);
    // `fn` runs with the world unlocked at the next flush.
    void DeferLocked(std::function<void()> fn) { m_unlocked.push_back(std::move(fn)); }
    // Instant of the next scheduled change, or UINT64_MAX.
    uint64_t NextTimedLocked() const;
    // Lets virtual time run to `targetUs`. When a scheduled change is due on
    // the way, time stops at it, the change is made (what it defers runs
    // with the world unlocked) and false is returned, so that the caller
    // looks at its condition again.
    bool RunUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t targetUs);
    // Runs what waits for the world to be unlocked (announcements, calls).
    void FlushLocked(std::unique_lock<std::mutex>& lock);
    // One step of a wait for something due at `dueUs` (UINT64_MAX: nothing
    // is on its way) with a deadline when `bounded`: time passes to the
    // first of the two, stopping at a scheduled change on the way; with
    // neither, to the next scheduled change, or, with nothing scheduled, the
    // thread waits for another one to change the world. False once the
    // deadline has come with nothing due sooner: the wait is over.
    bool AwaitLocked(std::unique_lock<std::mutex>& lock, uint64_t dueUs, bool bounded, uint64_t deadlineUs);
    // Wakes every thread that waits for the world to change.
    void WakeAll() {
        BumpLocked();
        m_cv.notify_all();
    }
    // Fair time, for worlds where several threads wait side by side (jobs in
    // parallel and the loop that watches them): time moves on only once
    // every member thread waits for it, and never past what one of them
    // waits for; a thread that has been woken by a change looks at it
    // before time goes on. Without it, one thread's wait can let time run
    // past a reply another thread has not read yet. A member held up by
    // something that is not virtual delays the others by a bounded real
    // wait at most.
    void SetFair(bool fair);
    bool FairLocked() const { return m_fair; }
    // A member about to start (called by the thread that starts it, so
    // that time waits for the new thread from the start)...
    void AddMember();
    // ...and, on the member thread itself, its start and its end.
    void BecomeMember();
    void EndMember();
    // A member that did not start after all.
    void DropMember();

    template <class Predicate>
    void WaitLocked(std::unique_lock<std::mutex>& lock, Predicate done) {
        m_cv.wait(lock, done);
    }

private:
    struct Timed {
        uint64_t atUs;
        uint64_t seq;
        std::function<void()> fn;  // runs with the world locked
    };
    // Fair time: true when the caller may let time pass, with `targetUs`
    // lowered to what other members wait for; false when the world changed
    // meanwhile (the caller looks at its condition again).
    bool GateLocked(std::unique_lock<std::mutex>& lock, uint64_t& targetUs);
    // The world changed: every member looks at it again.
    void BumpLocked();
    static bool Later(const Timed& a, const Timed& b) { return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq; }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nowUs = 0;
    std::vector<Timed> m_timed;  // a heap, earliest first
    uint64_t m_nextTimedSeq = 0;
    std::deque<std::function<void()>> m_unlocked;  // to run with the world unlocked
    bool m_fair = false;
    int m_members = 0;
    int m_ready = 0;                  // members waiting for time since the last change
    uint64_t m_epoch = 0;             // changes so far
    std::multiset<uint64_t> m_goals;  // what the ready members wait for
};

}  // namespace vx::virt
