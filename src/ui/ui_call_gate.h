// Runs calls from other threads on the user-interface thread and waits for
// them, until told to stop. A view holds one and gives it the way to queue a
// call into its event loop.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vx::ui {

class UiCallGate {
public:
    // `post` queues a call into the user-interface thread's event loop; it
    // may be called from any thread. `uiThread` is that thread.
    using Post = std::function<void(std::function<void()>)>;
    UiCallGate(Post post, std::thread::id uiThread);

    // See IDialogView::RunOnUiThreadAndWait.
    bool RunAndWait(std::function<void()> fn);
    // See IDialogView::StopUiCalls. Sticky.
    void Stop();
    bool Stopped() const;
    // How many callers wait right now (for tests).
    int Waiting() const;
    bool OnUiThread() const { return std::this_thread::get_id() == m_uiThread; }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool stopped = false;
        int waiting = 0;
    };
    struct Call {
        std::function<void()> fn;
        bool done = false;
    };

    // Shared with the calls in the event loop, which may come up after the
    // view that owns the gate has gone.
    std::shared_ptr<State> m_state = std::make_shared<State>();
    Post m_post;
    std::thread::id m_uiThread;
};

}  // namespace vx::ui
