// Standard streams of a program started without them (from a program that
// has no console, say): each missing one is opened on NUL, so that nothing
// the program writes goes to a file it happens to open first.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>

#include "platform/std_streams.h"

namespace vx {

bool EnsureStandardStreams() {
    struct Stream {
        FILE* stream;
        const char* mode;
    };
    const Stream streams[] = {{stdin, "r"}, {stdout, "w"}, {stderr, "w"}};
    for (const auto& s : streams) {
        const int fd = _fileno(s.stream);
        // No descriptor (-2 when there is no console), or one without a handle.
        if (fd >= 0 && _get_osfhandle(fd) != static_cast<intptr_t>(-1) && _get_osfhandle(fd) != static_cast<intptr_t>(-2)) {
            continue;
        }
        if (!std::freopen("NUL", s.mode, s.stream)) return false;
    }
    return true;
}

}  // namespace vx
