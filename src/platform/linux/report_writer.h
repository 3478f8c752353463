// Output reports sent from a thread of their own, so that the caller's wait
// ends at its deadline whatever the system does meanwhile.
//
// A write() to a raw HID node waits for the USB transfer to end, up to the
// kernel's own time-out of several seconds, whether or not the node was
// opened non-blocking, and poll() reports the node writable all along; a
// signal does not end that wait either. So the write() itself runs here,
// and the caller waits for its outcome with a deadline and a cancel. A write
// that the caller gave up on may still be under way in the kernel: the next
// report waits (within its own deadline) until it has ended, so reports
// still go out one at a time and in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace vx::lx {

class ReportWriter {
public:
    // Sends one report: buffer[0..count), to be given up at `deadlineMs`
    // (MonotonicMs, < 0: none). Returns `count` or 0, as IDevice::Write.
    // Runs on the writer's thread; it must keep to itself what it uses, as
    // it may run on after the writer has been destroyed.
    using Send = std::function<int(const uint8_t* buffer, int count, int64_t deadlineMs)>;

    explicit ReportWriter(Send send);
    // Ends the thread: at once when it is idle; one still inside a send is
    // left to end on its own, with what the send holds.
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Hands a copy of the report to the thread and waits for the outcome
    // until `deadlineMs` (< 0: no limit) or Cancel(). 0 when the report did
    // not go out whole by then: the send failed, it has not ended yet, or a
    // report before it was still being sent. Where no thread can be
    // started, the report is sent on the caller's thread.
    int Write(const uint8_t* buffer, int count, int64_t deadlineMs);
    // Ends every waiting and every later Write() at once, from any thread.
    void Cancel();

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;  // started by the first Write()
};

}  // namespace vx::lx
