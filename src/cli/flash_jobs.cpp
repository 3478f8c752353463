#include "flash_jobs.h"

#include <algorithm>
#include <memory>

#include "device_wait.h"
#include "failure_advice.h"
#include "flash_job.h"
#include "job_evidence.h"
#include "job_summary.h"
#include "job_view.h"
#include "live_view.h"
#include "log_file.h"
#include "transport/device_manager.h"
#include "user_text.h"

namespace vx::cli {

namespace {

using Jobs = std::vector<std::unique_ptr<Job>>;

// Every device's result when the user interrupted the wait for them.
int EndInterruptedWait(const std::vector<FlashDevice>& devices, const FlashSettings& settings, Io& io) {
    for (const auto& d : devices) {
        const std::string json = WithEvidence(
            JsonResult(Shown(DeviceLabel(d)), 0, kExitInterrupted, "interrupted", JobStepId(JobStep::Interrupted)),
            settings, nullptr);
        if (settings.log) settings.log->Write(json);
        if (settings.output == OutputMode::Json) io.out(json);
    }
    io.err("vxflash: interrupted while waiting; no job was started\n");
    return kExitInterrupted;
}

// Starts every job; those that cannot start say why and have their result.
// Returns how many run.
size_t StartJobs(Jobs& jobs, Console& console, bool advise) {
    size_t running = 0;
    for (auto& job : jobs) {
        std::string whyNot, advice;
        if (job->Start(whyNot, advice)) {
            job->hasStarted.store(true);
            ++running;
        } else {
            job->status = kExitCannotStart;
            job->failureStep = whyNot;  // for the table
            console.Error(advise && !advice.empty() ? whyNot + " (" + advice + ")" : whyNot);
            console.Result(WithEvidence(JsonResult(job->label, 0, kExitCannotStart, whyNot, job->FailureCode()),
                                        job->Settings(), job.get()));
        }
    }
    return running;
}

// Until every job has ended (true) or the user interrupts (false: every job
// that still runs is cancelled).
bool AwaitJobs(Jobs& jobs, size_t running, Console& console, Io& io) {
    while (running > 0) {
        // Device arrivals and removals reach the jobs from this thread.
        GetDeviceManager().PumpMessages(50);
        running = 0;
        for (auto& job : jobs) running += job->status != kExitCannotStart && !job->Done();
        if (running > 0 && io.interrupted()) {
            // Where each stood, before stopping makes it fail.
            for (auto& job : jobs) job->stopped = console.StateOf(*job);
            for (auto& job : jobs) job->Cancel();
            return false;
        }
        const double now = NowSeconds();
        for (auto& job : jobs) job->FlushTrace(now, false);
        console.Tick();
    }
    return true;
}

// The width the summary table may take: the terminal's (its last column
// left free), or any when the output goes to no terminal.
int TableWidth(Io& io) {
    if (!io.progress || !io.columns) return 0;
    const int columns = io.columns();
    return columns > 0 ? std::max(1, std::min(columns, 1000) - 1) : 0;
}

// The user interrupted the jobs: every device still ends with its result,
// what a job that had ended said, "interrupted" for the others. Those that
// could not start have theirs already.
int EndInterruptedJobs(Jobs& jobs, Console& console, const FlashSettings& settings, Io& io) {
    const double stoppedAt = NowSeconds();
    // No progress line is left behind half drawn.
    const bool cleared = console.DrawsLines() && io.cursor;
    console.Finish(false);
    for (auto& job : jobs) {
        if (job->status == kExitCannotStart) continue;
        if (job->Done()) {
            job->status = job->Result() == 1 ? kExitSuccess : kExitJobFailed;
            if (job->status) job->failureStep = job->FailureStep();
            console.Result(WithEvidence(JsonResult(job->label, job->Result(), job->status, job->failureStep,
                                                   job->status ? job->FailureCode() : "", job->ConfirmedIfDone()),
                                        settings, job.get()));
        } else {
            job->status = kExitInterrupted;
            console.Result(WithEvidence(
                JsonResult(job->label, 0, kExitInterrupted, "interrupted", JobStepId(JobStep::Interrupted)), settings,
                job.get()));
        }
    }
    // Once the workers have gone, nothing changes what the table shows.
    for (auto& job : jobs) {
        job->Release();
        job->FlushTrace(stoppedAt, true);
    }
    if (jobs.size() > 1 && settings.output == OutputMode::Texts) {
        for (auto& job : jobs) {
            if (job->status == kExitInterrupted) job->endedAt = stoppedAt;
        }
        console.Out(SummaryTable(jobs, TableWidth(io)));
    }
    // Where each job stopped, and whether its device may lose power.
    std::string said = cleared ? "" : "\n";
    for (auto& job : jobs) {
        if (job->status != kExitInterrupted) continue;
        // Two lines, each short enough for a terminal of 80 columns.
        const std::string lead = jobs.size() > 1 ? "vxflash: " + job->label + ": " : std::string("vxflash: ");
        said += lead + InterruptedLine(*job) + "\n";
        said += lead + PowerLine(*job) + "\n";
    }
    if (said.size() <= 1) said += "vxflash: interrupted\n";
    io.err(said);
    return kExitInterrupted;
}

// Every job has ended: each failure with its step and what to check, every
// device's result, the table or the closing line, and the exit status.
int EndJobs(Jobs& jobs, Console& console, const FlashSettings& settings, IPlatform& platform, Io& io) {
    const bool advise = settings.output != OutputMode::Json;
    console.Finish(true);
    bool anyFailed = false, allStarted = true, anyRan = false;
    for (auto& job : jobs) {
        if (job->status == kExitCannotStart) {
            allStarted = false;
            continue;
        }
        anyRan = true;
        if (job->Result() != 1) {
            job->status = kExitJobFailed;
            job->failureStep = job->FailureStep();
            anyFailed = true;
            const std::string& step = job->failureStep;
            if (!step.empty()) {
                console.Error(jobs.size() > 1 ? job->label + ": the job failed: " + Shown(step)
                                              : "the job failed: " + Shown(step));
            }
            const std::string advice =
                advise ? FailureAdvice(job->FailedAt(), job->device, settings.baud, platform) : std::string();
            if (!advice.empty()) console.Error((jobs.size() > 1 ? job->label + ": " : std::string()) + advice);
        }
        console.Result(
            WithEvidence(JsonResult(job->label, job->Result(), job->status, job->status ? job->FailureStep() : "",
                                    job->status ? job->FailureCode() : "", job->ConfirmedIfDone()),
                         settings, job.get()));
    }
    if (jobs.size() > 1 && settings.output == OutputMode::Texts) console.Out(SummaryTable(jobs, TableWidth(io)));
    if (jobs.size() == 1 && anyRan && settings.output == OutputMode::Texts && io.progress) {
        console.Error(ClosingLine(*jobs.front()));
    }
    for (auto& job : jobs) job->Release();
    if (anyFailed) return kExitJobFailed;
    if (!allStarted) return anyRan ? kExitJobFailed : kExitCannotStart;
    return kExitSuccess;
}

}  // namespace

int RefuseJobs(const std::vector<FlashDevice>& devices, OutputMode output, const std::string& jobText,
               const std::string& cause, Io& io, LogFile* log) {
    if (output == OutputMode::Texts) io.out(jobText);
    io.err("vxflash: " + cause + "\n");
    for (const auto& d : devices) {
        const std::string json =
            JsonResult(Shown(DeviceLabel(d)), 0, kExitCannotStart, cause, JobStepId(JobStep::ImageNotOpened));
        if (log) log->Write(json);
        if (output == OutputMode::Json) io.out(json);
    }
    return kExitCannotStart;
}

std::string DeviceLabel(const FlashDevice& device) {
    return device.name.empty() ? std::string(LinkOf(device.link).name) : device.name;
}

int RunFlashJobs(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform, Io& io) {
    // Those that do not come within --wait fail to start, each with its cause.
    if (settings.waitMs > 0 && WaitForDevices(devices, settings, platform, io) == WaitEnd::Interrupted) {
        return EndInterruptedWait(devices, settings, io);
    }
    Console console(io, settings.output, devices.size() > 1, settings.log);
    Jobs jobs;
    for (const auto& d : devices) jobs.push_back(std::make_unique<Job>(console, d, settings, platform));
    console.SetJobs(&jobs);
    const size_t running = StartJobs(jobs, console, settings.output != OutputMode::Json);
    if (!AwaitJobs(jobs, running, console, io)) return EndInterruptedJobs(jobs, console, settings, io);
    return EndJobs(jobs, console, settings, platform, io);
}

}  // namespace vx::cli
