#include "platform/linux/report_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock_util.h"

namespace vx::lx {

// Shared by the writer and its thread, which may outlive the writer.
struct ReportWriter::State {
    explicit State(Send s) : send(std::move(s)) {}

    const Send send;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by `mutex`:
    bool started = false;     // the thread runs (or could not be started)
    bool threadless = false;  // no thread: reports go out on the caller's
    bool stop = false;
    bool cancelled = false;
    bool pending = false;  // a report waits for the thread
    bool busy = false;     // a report is handed over and not yet done
    std::vector<uint8_t> report;
    int64_t deadlineMs = -1;
    uint64_t handed = 0;  // reports handed over so far
    uint64_t done = 0;    // reports whose send has ended
    int result = 0;       // outcome of report number `done`

    void Run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [this] { return stop || pending; });
            if (stop) return;
            pending = false;
            const std::vector<uint8_t> mine = std::move(report);
            const int64_t deadline = deadlineMs;
            const uint64_t number = handed;
            lock.unlock();
            const int n = send(mine.data(), static_cast<int>(mine.size()), deadline);
            lock.lock();
            busy = false;
            done = number;
            result = n;
            cv.notify_all();
        }
    }

    // Waits on `cv` until `deadline` (< 0: no limit); false once it has
    // passed.
    bool WaitUntil(std::unique_lock<std::mutex>& lock, int64_t deadline) {
        if (deadline < 0) {
            cv.wait(lock);
            return true;
        }
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return false;
        cv.wait_for(lock, std::chrono::milliseconds(left));
        return true;
    }
};

ReportWriter::ReportWriter(Send send) : m_state(std::make_shared<State>(std::move(send))) {}

ReportWriter::~ReportWriter() {
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stop = true;
        m_state->cancelled = true;
        idle = !m_state->busy;
        m_state->cv.notify_all();
    }
    if (!m_thread.joinable()) return;
    // An idle thread sees `stop` at once. A busy one may be held by the
    // system for seconds: it finishes by itself, keeping the shared state.
    if (idle) {
        m_thread.join();
    } else {
        m_thread.detach();
    }
}

int ReportWriter::Write(const uint8_t* buffer, int count, int64_t deadlineMs) {
    if (!buffer || count <= 0) return 0;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->cancelled) return 0;
    if (!m_state->started) {
        m_state->started = true;
        try {
            m_thread = std::thread([state = m_state] { state->Run(); });
        } catch (const std::system_error&) {
            m_state->threadless = true;
        }
    }
    if (m_state->threadless) {
        lock.unlock();
        return m_state->send(buffer, count, deadlineMs);
    }
    // A report that an earlier caller gave up on may still be on its way.
    while (m_state->busy) {
        if (m_state->cancelled || !m_state->WaitUntil(lock, deadlineMs)) return 0;
    }
    if (m_state->cancelled) return 0;
    m_state->report.assign(buffer, buffer + count);
    m_state->deadlineMs = deadlineMs;
    m_state->pending = true;
    m_state->busy = true;
    const uint64_t number = ++m_state->handed;
    m_state->cv.notify_all();
    while (m_state->done != number) {
        if (m_state->cancelled || !m_state->WaitUntil(lock, deadlineMs)) {
            // Not yet taken by the thread: it never will be.
            if (m_state->pending) {
                m_state->pending = false;
                m_state->busy = false;
                m_state->report.clear();
                m_state->cv.notify_all();
            }
            return 0;
        }
    }
    return m_state->result;
}

void ReportWriter::Cancel() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->cv.notify_all();
}

}  // namespace vx::lx
