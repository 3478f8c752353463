// What a person or a script sees of a running job: its phase, a live
// progress line (for a terminal) and JSON lines (for scripts). No protocol
// knowledge beyond the texts every job logs.
#pragma once

#include <cstdint>
#include <optional>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace vx::cli {

enum class Phase { Connecting, Identifying, Transferring, Verifying, Done, Failed };
const char* PhaseName(Phase phase);

struct JobState {
    std::string device;     // as the user named it
    std::string shortName;  // on the progress line
    Phase phase = Phase::Connecting;
    int percent = 0;
    uint64_t bytesDone = 0;   // image bytes acknowledged by the device
    uint64_t bytesTotal = 0;  // the image's size
    double rate = 0;          // bytes per second over the last few seconds
    int lineBaud = 0;         // COM: the transfer's line speed; 0 for USB
    // Connecting: when the job started waiting for its first answer, and how
    // long it waits for it (0: not known, nothing shown); whether any byte
    // has come from the device yet.
    double waitStart = 0;
    double waitBoundS = 0;
    bool answered = false;
};

// Follows one job from what the upgrader reports. Times are seconds on any
// monotonic clock.
class JobTracker {
public:
    // `shortName`: what the progress line calls the device (default: the
    // ShortDeviceName of `device`).
    JobTracker(std::string device, uint64_t imageSize, int lineBaud, std::string shortName = {});

    void OnText(const std::string& text);
    void OnBlocks(int done, int total, double now);
    void OnProgress(int percent);
    void OnComplete(int result);
    // The job waits from `start` up to `boundS` seconds for the device's
    // first answer; OnAnswer: a byte came from the device.
    void OnWaitStart(double start, double boundS);
    void OnAnswer();

    const JobState& State() const { return m_state; }
    // Seconds left, only while the transfer has run long enough for the
    // figure to mean something.
    std::optional<double> Eta(double now) const;
    // Bytes per second over the whole transfer, from its first block to its
    // last; 0 until two blocks have come at different times.
    double AverageRate() const;

private:
    JobState m_state;
    double m_transferStart = -1;
    double m_lastBlockAt = -1;
    uint64_t m_firstBytes = 0;
    std::deque<std::pair<double, uint64_t>> m_samples;  // (time, bytes) of the last seconds
};

// One line: device (its short name), phase, percent, bytes of total, rate,
// share of the line rate (a paced serial line only, at most 100 %), ETA.
// While the job waits for the device's first answer: device, "connecting",
// the seconds waited and the bound ("connecting 12 s of 30").
// `colour` adds ANSI colours to the phase. With `width` > 0 the line takes
// at most `width` columns: the fields worth least go first (the share of
// the line, the rate, the bytes, then the ETA; the percent stays), and a
// name too long is cut.
std::string RenderProgressLine(const JobTracker& job, double now, bool colour, int width = 0);

// What a device is called on its progress line: the last part of a path
// ("/dev/ttyUSB0" -> "ttyUSB0", a USB interface's sysfs path -> "1-2:1.0",
// "\\.\COM3" -> "COM3", a Windows interface path -> its instance part).
std::string ShortDeviceName(const std::string& name);

// Columns a text takes on a terminal, counted so that it never takes more:
// a character outside ASCII counts two.
size_t TextColumns(const std::string& text);

// At most one redraw every 100 ms, and only when the line changed; a forced
// draw (the end of a job) always goes out.
class RedrawThrottle {
public:
    bool ShouldDraw(const std::string& line, double now, bool force = false);

private:
    std::string m_last;
    double m_lastAt = -1;
};

// JSON lines for scripts, one object per line, '\n' terminated.
std::string JsonLog(const std::string& device, const std::string& text);
std::string JsonProgress(const JobTracker& job, double now);
// `failure` in words and `step` as its code (JobStepId) go together: both
// or neither. `confirmed`, for a job that succeeded: whether the device
// confirmed the whole image (false: it acknowledged every block).
std::string JsonResult(const std::string& device, int result, int exitStatus, const std::string& failure,
                       const std::string& step, std::optional<bool> confirmed = std::nullopt);

// Seconds for people: "30", "1.5".
std::string HumanSeconds(double seconds);

// Byte counts for people: "812 B", "3.4 KiB", "1.25 MiB".
std::string HumanBytes(double bytes);

}  // namespace vx::cli
