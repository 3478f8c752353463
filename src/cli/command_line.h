// vxflash, the command-line flasher, as a function that tests can run
// in-process on any platform.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vx::cli {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitJobFailed = 1,
    kExitUsage = 2,
    kExitCannotStart = 3,
    kExitInterrupted = 130,
};

struct Io {
    // Standard output: the upgrader's log texts, byte for byte, nothing else.
    std::function<void(const std::string&)> out;
    // Standard error: the tool's own messages and, on a terminal, progress.
    std::function<void(const std::string&)> err;
    bool progress = false;  // show progress on `err` (a terminal)
    // The terminal on `err` takes cursor movements (TERM is not "dumb"):
    // progress lines are redrawn in place; without, plain lines now and then.
    bool cursor = false;
    bool colour = false;  // colours on `err` (cursor control, NO_COLOR not set)
    // The terminal's width in columns, asked at each redraw; 0 or none: 80.
    std::function<int()> columns;
    std::function<bool()> interrupted = [] { return false; };
    // How many interrupt requests came so far; none set: one once
    // `interrupted` says so.
    std::function<int()> interruptCount;
};

// The line speeds --baud takes, slowest first.
inline const std::vector<int> kBaudRates = {9600, 19200, 38400, 57600, 115200, 230400, 460800};

// Runs the command line `args` (the program's name first) and returns the
// exit status.
int Run(const std::vector<std::string>& args, IPlatform& platform, Io& io);

}  // namespace vx::cli
