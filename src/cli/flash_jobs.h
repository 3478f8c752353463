// Runs one flash job per device, in parallel, and shows them: the job's
// texts (or JSON lines), a live progress line per device on a terminal, a
// summary table when there are several, and the exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine/firmware_file.h"
#include "upgrade/com/handshake_words.h"
#include "upgrade/link_kinds.h"

namespace vx::cli {

enum class OutputMode { Texts, Quiet, Json };

struct FlashDevice {
    LinkKind link = LinkKind::Com;
    std::string name;  // COM: the port name; USB: the device path ("" finds the cradle)
    // COM: the line is paced, its bytes go at the line speed (a UART behind
    // it), so that the share of the line rate means something.
    bool linePaced = false;
};

class LogFile;

struct FlashSettings {
    std::string image;  // "" sends the image appended to this program
    uint64_t imageSize = 0;
    // The image read once, before any port is opened: every job writes
    // exactly these bytes (none: each job opens `image` itself).
    std::shared_ptr<const LoadedImage> loaded;
    int kind = 0;
    int object = 0;
    int baud = 115200;
    // 0: each interface's own default (30 s on a serial line, 60 s on USB).
    uint32_t replyTimeoutMs = 0;
    HandshakeWords words;
    OutputMode output = OutputMode::Texts;
    // Waits up to this long for every device to be there before the jobs
    // start; 0: no waiting.
    uint32_t waitMs = 0;
    LogFile* log = nullptr;  // the JSON lines' record (--log), if any
    // Every exchange with each device on standard error (and in the
    // record), with its time.
    bool verbose = false;
};

// Returns the exit status: 0 when every job succeeded; 130 when interrupted;
// otherwise 1 when a job ran and failed, else 3 (no job could start).
int RunFlashJobs(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform, Io& io);

// No job can start because the image cannot be used: for people the job's
// fixed text `jobText` (as the upgrader would have logged it), for scripts
// one result per device; the cause on standard error. Returns 3.
int RefuseJobs(const std::vector<FlashDevice>& devices, OutputMode output, const std::string& jobText,
               const std::string& cause, Io& io, LogFile* log = nullptr);

// What a device is called in the output: its name, else its link's.
std::string DeviceLabel(const FlashDevice& device);

}  // namespace vx::cli
