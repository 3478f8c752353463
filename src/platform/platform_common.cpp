// Parts of the platform layer that every system shares.
#include <system_error>

#include "platform/clock_util.h"
#include "platform/platform.h"

namespace vx {

// Other has no text of its own: it leaves the switch and shares the closing text with any value
// outside the enum.
const char* DescribeOpenError(OpenError kind) {
    switch (kind) {
        case OpenError::None:
            return "no error";
        case OpenError::NotFound:
            return "no such device";
        case OpenError::PermissionDenied:
            return "permission denied";
        case OpenError::Busy:
            return "busy: another program has the port";
        case OpenError::NotADevice:
            return "not a serial port";
        case OpenError::Other:
            break;
    }
    return "cannot be opened";
}

// With "a{b}c" this gives "b", with "x}" it gives "x", and with "{a}{b" nothing, since the last
// '}' stands before the last '{'.
std::string InterfaceClassText(const std::string& path) {
    const size_t open = path.rfind('{');
    const size_t close = path.rfind('}');
    const size_t begin = open == std::string::npos ? 0 : open + 1;
    if (close == std::string::npos || close < begin) return {};
    return path.substr(begin, close - begin);
}

// Ticks are nanoseconds here, matching HighResolutionCounter(). A platform that overrides one must
// override both, because PauseUs() converts with this figure.
uint64_t IPlatform::HighResolutionFrequency() {
    return 1000000000u;
}

uint64_t IPlatform::HighResolutionCounter() {
    return MonotonicNs();
}

void IPlatform::PauseUs(uint32_t us) {
    const uint64_t frequency = HighResolutionFrequency();
    // Rounded up: a pause is never shorter than asked.
    const uint64_t ticks = (static_cast<uint64_t>(us) * frequency + 999999u) / 1000000u;
    // At 32768 ticks per second, 100 us is 3.28 ticks and becomes 4. Only a pause of 0 us gives no
    // ticks.
    if (ticks == 0) return;
    const uint64_t start = HighResolutionCounter();
    while (HighResolutionCounter() - start < ticks) SpinStep();
}

// `thread` must not be joinable on entry, since assigning over a running std::thread ends the
// process. On failure it is left untouched.
bool IPlatform::StartThread(std::function<void()> fn, std::thread& thread) {
    try {
        thread = std::thread(std::move(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::shared_ptr<IDevice> IPlatform::OpenHidDevice(const std::string& path, OpenFailure* why) {
    auto device = OpenDevice(path, why);
    // A failed open returns here too, with `why` as OpenDevice() filled it in.
    if (!device || device->Kind() == DeviceKind::Report) return device;
    device->Cancel();
    if (why) *why = {OpenError::NotADevice, 0};
    return nullptr;
}

bool IPlatform::DevicePresent(const std::string&) {
    return true;
}

bool IPlatform::IsHidInterfacePath(const std::string& path) {
    return InterfaceClassText(path) == kHidClassText;
}

}  // namespace vx
