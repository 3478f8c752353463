// Event built on the standard library, shared by the real platforms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace vx {

// The flag, guarded by the mutex, remembers a Set() that comes before any Wait(), so that wait
// returns at once.
class StdEvent final : public IEvent {
public:
    StdEvent(bool manualReset, bool initialState) : m_manual(manualReset), m_set(initialState) {}

    void Set() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set = true;
        }
        // All waiters wake even for an auto-reset event: the first to get the mutex clears the
        // flag, and the others find it false and wait on.
        m_cv.notify_all();
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = false;
    }
    bool Wait(int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (timeoutMs < 0) {
            m_cv.wait(lock, [this] { return m_set; });
        } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
            return false;
        }
        // Still under the mutex, so one Set() releases a single waiter.
        if (!m_manual) m_set = false;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_manual;
    bool m_set;
};

}  // namespace vx
