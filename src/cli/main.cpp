#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "flash_command.h"
#include "transport/std_streams.h"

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
    io.out = [](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
    io.err = [](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    };
    io.progress = isatty(STDERR_FILENO) != 0;
    const char* noColour = std::getenv("NO_COLOR");
    io.colour = io.progress && !(noColour && *noColour);
    io.interrupted = [] { return vx::InterruptRequested(); };
    std::vector<std::string> args(argv, argv + argc);
    return vx::cli::Run(args, vx::SystemPlatform(), io);
}
