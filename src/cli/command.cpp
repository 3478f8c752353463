/*
 * Ends runs that stop before a device is looked at, and opens the --log record. Usage and EndEarly
 * put the cause on standard error, build one result through RunResult, and send it to the record
 * once that is checked and to standard output with jsonResult. OpenRecord sets m_recordChecked
 * last, so its own refusals are never written to the file it refuses.
 */
#include "command.h"

#include "job_view.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// The codes of the result when no job could be set up, for scripts.
constexpr char kStepUsage[] = "usage";
constexpr char kStepLogNotOpened[] = "log_not_opened";

// The one result of a run that ends before any device is looked at: no
// device, the cause in words and as a code.
std::string RunResult(int exitStatus, const std::string& failure, const char* step) {
    return JsonResult("", 0, exitStatus, failure, step);
}

}  // namespace

const char kExitStatusText[] =
    "Exit status: 0 after \"Update success.\" (every job succeeded), 1 when a job ran and failed, 2 for a usage "
    "error or a settings file that cannot be used, 3 when no job could start (the image, the port or the --log "
    "file cannot be opened, or the device did not appear within --wait), 130 when interrupted.";

int CommandContext::Usage(const std::string& message) {
    io.err("vxflash: " + message + "\nRun 'vxflash --help' for usage.\n");
    const std::string result = RunResult(kExitUsage, message, kStepUsage);
    if (m_recordChecked) m_record.Write(result);
    if (jsonResult) io.out(result);
    return kExitUsage;
}

int CommandContext::EndEarly(int status, const std::string& cause, const char* step) {
    io.err("vxflash: " + cause + "\n");
    const std::string result = RunResult(status, cause, step);
    if (m_recordChecked) m_record.Write(result);
    if (jsonResult) io.out(result);
    return status;
}

std::optional<int> CommandContext::OpenRecord(const std::string& path, const std::vector<std::string>& notThese) {
    if (path.empty()) return Usage("--log: empty path");
    std::string error;
    if (!m_record.Open(path, error)) {
        // A link is a usage error (2), since another name cures it; other failures to open mean
        // that no job could start (3).
        if (m_record.RefusedLink()) {
            return Usage("--log: " + Quoted(path) + " is a symbolic link: name the file itself");
        }
        return EndEarly(kExitCannotStart, "--log: " + Visible(path) + ": " + error, kStepLogNotOpened);
    }
    // Compared before any line is written: on a match m_recordChecked is still false, so Usage
    // adds nothing to the image or the program.
    for (const auto& file : notThese) {
        if (m_record.IsFile(file)) {
            return Usage("--log: " + Quoted(path) + " is the firmware image or this program; name another file");
        }
    }
    m_recordPath = path;
    m_recordChecked = true;
    return std::nullopt;
}

// Meant for the end of a run, when write errors are known. Without an open record the error stays
// empty and nothing is said.
int CommandContext::WithRecordChecked(int status) {
    const std::string error = m_record.IsOpen() ? m_record.WriteError() : std::string();
    if (!error.empty()) {
        io.err("vxflash: --log: " + Visible(m_recordPath) + ": the record is incomplete: " + error + "\n");
    }
    return status;
}

}  // namespace vx::cli
