// One vxflash command (flash, list, demo, ...): its name, its options, its
// help and its run. The command line's driver (command_line.cpp) defines
// every command on one parser, runs the one that was asked for, and keeps
// what all of them share: the usage errors and the --json and --log records
// of a run that ends early.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "log_file.h"
#include "platform/platform.h"

namespace vx::cli {

class JobOptions;

// What the exit statuses mean, at the end of --help and of `flash --help`.
extern const char kExitStatusText[];

// What a command's run has at hand, and how it ends before any device is
// looked at.
class CommandContext {
public:
    CommandContext(IPlatform& platformIn, Io& ioIn, const CLI::App& appIn)
        : platform(platformIn), io(ioIn), app(appIn) {}

    // A usage error: the message and the pointer to --help on standard
    // error; the result for scripts with --json, and in the record once it
    // is open and checked. Returns 2.
    int Usage(const std::string& message);
    // The run ends with `status` before any device is looked at: the cause
    // on standard error, and with --json as the one result, without a
    // device, with `step` as its code (in the record too once it is checked).
    int EndEarly(int status, const std::string& cause, const char* step);

    // The --log record: opened at `path`, made with mode 0600 if missing;
    // refused when it is one of `notThese` (the image, this program), whose
    // lines would change what is flashed. The exit status when the run ends
    // here; none once the record is open and checked.
    std::optional<int> OpenRecord(const std::string& path, const std::vector<std::string>& notThese);
    // The record for the jobs, when there is one.
    LogFile* Record() { return m_record.IsOpen() ? &m_record : nullptr; }
    // `status`, after saying on standard error that the record could not be
    // written to its end (it changes neither the jobs nor the status).
    int WithRecordChecked(int status);

    IPlatform& platform;
    Io& io;
    const CLI::App& app;  // the whole command line, every command defined
    // Every end of the run is a result on standard output (--json of a job
    // command), a usage error's too, so that a script always gets one.
    bool jsonResult = false;

private:
    LogFile m_record;
    std::string m_recordPath;
    bool m_recordChecked = false;  // open, and neither the image nor this program
};

class Command {
public:
    virtual ~Command() = default;

    // The word that names the command on the command line.
    virtual const char* Name() const = 0;
    // One line for the list of commands in --help.
    virtual const char* Description() const = 0;
    // Adds the command's options, arguments and help footer to `command`.
    virtual void Define(CLI::App& command) = 0;
    // Runs the parsed command; returns the exit status.
    virtual int Run(CommandContext& context) = 0;
    // The options that the job commands share (--json, --log, ...), for the
    // commands that run jobs; nullptr for the others.
    virtual const JobOptions* Jobs() const { return nullptr; }
};

}  // namespace vx::cli
