#include "command_line.h"
#include "platform/std_streams.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include "platform/win32/windows_api.h"
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vx::cli {
namespace {

// COLUMNS when it holds a plain positive number, else what the terminal on
// standard error says, else 0 (unknown).
int TerminalColumns() {
    if (const char* env = std::getenv("COLUMNS")) {
        const std::string text = env;
        if (!text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos) {
            const int columns = std::stoi(text);
            if (columns > 0) return columns;
        }
    }
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 0;
#else
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
#endif
}

// Whether the terminal on standard error moves its cursor on request.
bool TerminalTakesCursorControl() {
#if defined(_WIN32)
    // The console does once it is asked to read escape sequences.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(err, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    const char* term = std::getenv("TERM");
    return term && *term && std::string(term) != "dumb";
#endif
}

// The first error of a write to standard output (an errno value), 0 while
// none. After it nothing more is written there: what a script reads stops
// at the failure rather than going on past a gap.
std::atomic<int> g_outError{0};

// Writes to standard output as it is, byte for byte, unbuffered. A failure
// (a full disk, a file size limit, a reader that went) is kept to be told
// at the end; it never stops the job.
void WriteOut(const std::string& text) {
    if (g_outError.load() != 0) return;
    size_t done = 0;
    while (done < text.size()) {
#if defined(_WIN32)
        const int n =
            _write(1, text.data() + done, static_cast<unsigned>(std::min<size_t>(text.size() - done, 1u << 20)));
#else
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Standard output left non-blocking by whoever started us: wait
            // as a blocking write would, but not for ever.
            pollfd fd{STDOUT_FILENO, POLLOUT, 0};
            const int ready = ::poll(&fd, 1, 10000);
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            errno = EAGAIN;
        }
#endif
        if (n <= 0) {
            int none = 0;
            g_outError.compare_exchange_strong(none, n < 0 && errno != 0 ? errno : EIO);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace
}  // namespace vx::cli

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard descriptor would otherwise
    // go to the image or the port, and the job's texts into the serial line.
    if (!vx::EnsureStandardStreams()) return vx::cli::kExitCannotStart;
#if defined(_WIN32)
    // Bytes as they are: a stream in text mode would write every "\n" as
    // "\r\n", and the job's texts, which end in "\r\n" of their own, would
    // reach a file or pipe ending in "\r\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    vx::InstallInterruptHandler();
    vx::cli::Io io;
    io.out = [](const std::string& s) { vx::cli::WriteOut(s); };
    io.err = [](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    };
    io.progress = isatty(STDERR_FILENO) != 0;
    io.cursor = io.progress && vx::cli::TerminalTakesCursorControl();
    const char* noColour = std::getenv("NO_COLOR");
    io.colour = io.cursor && !(noColour && *noColour);
    io.columns = [] { return vx::cli::TerminalColumns(); };
    io.interrupted = [] { return vx::InterruptRequested(); };
    io.interruptCount = [] { return vx::InterruptCount(); };
    std::vector<std::string> args(argv, argv + argc);
    const int status = vx::cli::Run(args, vx::SystemPlatform(), io);
    // Said once, at the end; the exit status stays what the jobs made it.
    if (const int error = vx::cli::g_outError.load()) {
        io.err(std::string("vxflash: standard output: the output is incomplete: ") + std::strerror(error) + "\n");
    }
    return status;
}
