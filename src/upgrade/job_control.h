// What a link needs of the job it serves: whether the job is being stopped,
// and a pause that a stop request cuts short.
#pragma once

#include <cstdint>

namespace vx {

class IJobControl {
public:
    virtual ~IJobControl() = default;
    virtual bool Stopping() const = 0;
    // False when the job is being stopped (at once, or during the pause).
    virtual bool PauseMs(uint32_t ms) = 0;
};

}  // namespace vx
