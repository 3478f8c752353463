// What the jobs show while they run. All output goes through here, under
// one lock, so that texts and progress lines of several jobs never cut into
// each other. With cursor control the progress lines are redrawn in place
// below the texts, each fitted to the terminal's width so that none wraps;
// without (TERM=dumb) a plain block of them goes out when a phase changes
// and at most every few seconds.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "flash_jobs.h"
#include "job_trace.h"
#include "job_view.h"

namespace vx::cli {

class Job;
class LogFile;

class Console {
public:
    Console(Io& io, OutputMode mode, bool several, LogFile* log)
        : m_io(io), m_mode(mode), m_several(several), m_log(log) {}

    void SetJobs(std::vector<std::unique_ptr<Job>>* jobs) { m_jobs = jobs; }

    // What the job's upgrader reports.
    void Text(Job& job, const std::string& text);
    void Blocks(Job& job, int done, int total);
    void Progress(Job& job, int percent);
    void Complete(Job& job, int result);
    // What the job's line shows now.
    JobState StateOf(Job& job);
    // The first byte came from the device.
    void Answered(Job& job);
    // One exchange of --verbose: on standard error, and in the record.
    void Trace(Job& job, const TraceEntry& entry);

    // A line of the tool's own on standard error: "vxflash: LINE".
    void Error(const std::string& line);
    // Text on standard output.
    void Out(const std::string& text);
    // A job's result for scripts: on standard output with --json, in the
    // record always.
    void Result(const std::string& json);

    // Redraws when something shown changed (the ETA counts down by itself).
    void Tick();
    // The jobs have ended: their progress lines stay as the last word of
    // each (`keep`), or go (an interrupt). Nothing is drawn afterwards.
    void Finish(bool keep);
    bool DrawsLines();

private:
    static constexpr double kPlainPeriodS = 5.0;

    bool ShowsLines() const { return m_io.progress && m_mode != OutputMode::Quiet && m_jobs; }
    int Width() const;
    void ClearLines();
    void DrawLines(bool force);
    void DrawPlain(double now, int width, bool force);

    Io& m_io;
    const OutputMode m_mode;
    const bool m_several;
    LogFile* const m_log;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Job>>* m_jobs = nullptr;
    size_t m_shown = 0;
    bool m_finished = false;
    bool m_finishing = false;
    RedrawThrottle m_throttle;
    std::string m_plainLast, m_plainPhases;
    double m_plainAt = -1;
};

}  // namespace vx::cli
