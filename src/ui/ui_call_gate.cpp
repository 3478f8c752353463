#include "ui/ui_call_gate.h"

namespace vx::ui {

UiCallGate::UiCallGate(Post post, std::thread::id uiThread) : m_post(std::move(post)), m_uiThread(uiThread) {}

bool UiCallGate::RunAndWait(std::function<void()> fn) {
    if (OnUiThread()) {
        if (Stopped()) return false;
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->stopped) return false;
        ++m_state->waiting;
    }
    m_post([state = m_state, call] {
        // Runs on the user-interface thread, as does Stop(): a call either
        // runs whole before the stop or not at all.
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stopped) return;
        }
        call->fn();
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            call->done = true;
        }
        state->cv.notify_all();
    });
    // The wait ends when the event loop has run the call or when the window
    // closes (Stop). A user-interface thread that never comes back to its
    // loop has hung the program anyway.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->cv.wait(lock, [&] { return call->done || m_state->stopped; });
    --m_state->waiting;
    return call->done;
}

void UiCallGate::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->stopped = true;
    }
    m_state->cv.notify_all();
}

bool UiCallGate::Stopped() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->stopped;
}

int UiCallGate::Waiting() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->waiting;
}

}  // namespace vx::ui
