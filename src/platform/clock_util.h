// The machine's monotonic clock, for code that keeps real time itself: the
// Linux devices' waits, the platform's own clock and the simulator's
// real-time drivers. Protocol code asks the platform instead (TickMs), so
// that it runs on a virtual clock as well.
#pragma once

#include <chrono>
#include <cstdint>

namespace vx {

inline uint64_t MonotonicNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}
inline uint64_t MonotonicUs() {
    return MonotonicNs() / 1000u;
}
inline int64_t MonotonicMs() {
    return static_cast<int64_t>(MonotonicNs() / 1000000u);
}

}  // namespace vx
