// The simulator's fault grammar (vxsim --fault): any text is taken or
// refused with a message, never half-taken into nonsense.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/cradle_faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vx::sim::SimOptions options;
    std::string error;
    const bool taken = vx::sim::ParseFault(text, options, error);
    if (!taken && error.empty()) std::abort();
    for (const auto& [frame, count] : options.rejectFrame) {
        if (frame < 0 || count < 0) std::abort();
    }
    return 0;
}
