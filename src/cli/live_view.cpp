/*
 * Puts the texts, JSON lines and progress lines of the jobs out under one lock. A call that writes
 * text clears the progress lines, writes, and draws them again below. The private helpers take no
 * lock and count on the caller to hold it; the mutex is not recursive, so they must not call a
 * public method. Clearing and redrawing both go by m_shown, the number of lines now on the
 * terminal.
 */
#include "live_view.h"

#include <algorithm>

#include "flash_job.h"
#include "log_file.h"

namespace vx::cli {

void Console::Text(Job& job, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    job.tracker.OnText(text);
    const std::string json = m_mode == OutputMode::Json || m_log ? JsonLog(job.label, text) : std::string();
    // Comes before the quiet check: quiet mode silences the output, not the record.
    if (m_log) m_log->Write(json);
    if (m_mode == OutputMode::Quiet) return;
    ClearLines();
    if (m_mode == OutputMode::Json) {
        m_io.out(json);
    } else {
        m_io.out(m_several ? job.label + ": " + text : text);
    }
    // Forced, since ClearLines has just taken the progress lines away.
    DrawLines(true);
}

void Console::Blocks(Job& job, int done, int total) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Nothing is drawn here; the new figures show with the next draw, at the latest that of Tick.
    job.tracker.OnBlocks(done, total, NowSeconds());
}

void Console::Progress(Job& job, int percent) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int before = job.tracker.State().percent;
    job.tracker.OnProgress(percent);
    // A repeated percent gives no second JSON line. 0 is let through because the tracker starts at
    // 0, and the first report would otherwise look like a repeat.
    if (percent != before || percent == 0) {
        const std::string json =
            m_mode == OutputMode::Json || m_log ? JsonProgress(job.tracker, NowSeconds()) : std::string();
        if (m_log) m_log->Write(json);
        if (m_mode == OutputMode::Json) {
            ClearLines();
            m_io.out(json);
            DrawLines(true);
            return;
        }
    }
    DrawLines(false);
}

void Console::Complete(Job& job, int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    job.tracker.OnComplete(result);
    DrawLines(true);
}

JobState Console::StateOf(Job& job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can read it while the job goes on.
    return job.tracker.State();
}

void Console::Answered(Job& job) {
    std::lock_guard<std::mutex> lock(m_mutex);
    job.tracker.OnAnswer();
    DrawLines(true);
}

void Console::Trace(Job& job, const TraceEntry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log) m_log->Write(TraceJson(job.label, entry));
    ClearLines();
    m_io.err(TraceLine(job.label, entry));
    DrawLines(true);
}

void Console::Error(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLines();
    m_io.err("vxflash: " + line + "\n");
    DrawLines(true);
}

void Console::Out(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearLines();
    m_io.out(text);
    DrawLines(true);
}

void Console::Result(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log) m_log->Write(json);
    if (m_mode != OutputMode::Json) return;
    ClearLines();
    m_io.out(json);
    DrawLines(true);
}

void Console::Tick() {
    std::lock_guard<std::mutex> lock(m_mutex);
    DrawLines(false);
}

void Console::Finish(bool keep) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the draw: it lets DrawPlain put out the last block even within its waiting
    // period.
    m_finishing = true;
    if (keep) {
        DrawLines(true);
    } else {
        ClearLines();
    }
    // The lines that stay are no longer ours to erase: with 0 here, a later ClearLines leaves them
    // alone. m_finished comes last because DrawLines does nothing once it is set.
    m_shown = 0;
    m_finished = true;
}

bool Console::DrawsLines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ShowsLines();
}

int Console::Width() const {
    int columns = m_io.columns ? m_io.columns() : 0;
    if (columns <= 0) columns = 80;
    // The last column is left free: a line that fills it leaves some
    // terminals waiting to wrap.
    return std::max(1, std::min(columns, 1000) - 1);
}

void Console::ClearLines() {
    if (m_shown == 0) return;
    // Each drawn line ends in '\n', so the cursor stands just below the block, and going up
    // m_shown lines reaches its first. "\x1b[J" then clears to the end of the screen.
    m_io.err("\r\x1b[" + std::to_string(m_shown) + "A\x1b[J");
    m_shown = 0;
    // A fresh throttle has forgotten the last block, so the same one may be drawn again.
    m_throttle = RedrawThrottle();
}

void Console::DrawLines(bool force) {
    if (!ShowsLines() || m_finished) return;
    const double now = NowSeconds();
    const int width = Width();
    if (!m_io.cursor) {
        DrawPlain(now, width, force);
        return;
    }
    std::string block;
    size_t lines = 0;
    for (const auto& job : *m_jobs) {
        if (!job->hasStarted.load()) continue;
        block += RenderProgressLine(job->tracker, now, m_io.colour, width) + "\n";
        ++lines;
    }
    // With nothing on the terminal the draw is forced, as there is no earlier block to leave
    // standing.
    if (lines == 0 || !m_throttle.ShouldDraw(block, now, force || m_shown == 0)) return;
    // Back to the first line, everything below it cleared: what the
    // terminal holds of an earlier draw goes, however it was wrapped.
    const std::string up = m_shown > 0 ? "\r\x1b[" + std::to_string(m_shown) + "A\x1b[J" : std::string();
    m_io.err(up + block);
    m_shown = lines;
}

// Plain lines: when a phase changed, at the end, and otherwise every few
// seconds while something changed.
void Console::DrawPlain(double now, int width, bool force) {
    std::string phases, block;
    for (const auto& job : *m_jobs) {
        if (!job->hasStarted.load()) continue;
        phases += PhaseName(job->tracker.State().phase);
        phases += ',';
        block += RenderProgressLine(job->tracker, now, false, width) + "\n";
    }
    // A job that starts adds its phase to the string, so that counts as a change too.
    const bool phaseChanged = phases != m_plainPhases;
    const bool due = m_plainAt < 0 || now - m_plainAt >= kPlainPeriodS;
    // `force` counts only at the end; otherwise every text would bring a block with it. With a
    // block out at 10 s, a new percent at 12 s waits until 15 s, but a new phase goes out at once.
    // An unchanged block is never repeated.
    if (block.empty() || block == m_plainLast || !(phaseChanged || due || (force && m_finishing))) return;
    m_io.err(block);
    m_plainLast = block;
    m_plainPhases = phases;
    m_plainAt = now;
}

}  // namespace vx::cli
