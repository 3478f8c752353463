// One device's flash job: its upgrader, what it has shown, how it ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flash_jobs.h"
#include "job_trace.h"
#include "job_view.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace vx::cli {

class Console;

// Seconds on the steady clock: the jobs' times and the progress lines'.
double NowSeconds();

class Job final : public CZRUpgradeCallback, public ITransferObserver {
public:
    Job(Console& console, FlashDevice device, const FlashSettings& settings, IPlatform& platform);

    // False when the job could not start: why in `whyNot`, and in `advice`
    // what the user may check (for people only).
    bool Start(std::string& whyNot, std::string& advice);
    void OnUpgradeMessage(std::string text) override;
    void OnUpgradeProgress(int percent) override;
    void OnUpgradeComplete(int result) override;
    void OnBlocksDone(int done, int total) override;

    bool Done() const { return m_done.load(); }
    int Result() const { return m_result.load(); }
    std::string FailureStep() const { return m_upgrader ? m_upgrader->GetFailureStep() : std::string(); }
    // The failure step's code, for scripts; kept from a start that failed.
    JobStep FailedAt() const { return m_upgrader ? m_upgrader->GetFailureCode() : m_startFailure; }
    std::string FailureCode() const { return JobStepId(FailedAt()); }
    // A job that succeeded: whether the device confirmed the whole image
    // (verified), or only acknowledged every block.
    bool Confirmed() const { return m_upgrader && m_upgrader->GetImageConfirmed(); }
    std::optional<bool> ConfirmedIfDone() const {
        return Result() == 1 ? std::optional<bool>(Confirmed()) : std::nullopt;
    }
    void Cancel() {
        if (m_upgrader) m_upgrader->CancelJob();
    }
    void Release() { m_upgrader.reset(); }
    // Hands on the trace's exchanges that have ended (`all`: every one).
    void FlushTrace(double now, bool all) {
        if (m_trace) m_trace->Flush(now, all);
    }
    // The version texts the devices sent, in order, as logged (escaped).
    std::vector<std::string> Versions() const {
        std::lock_guard<std::mutex> lock(m_versionLock);
        return m_versions;
    }
    const FlashSettings& Settings() const { return m_settings; }

    const FlashDevice device;
    const std::string label;
    JobTracker tracker;
    double startedAt = 0, endedAt = 0;
    int status = kExitSuccess;            // what this job says about the exit status
    std::string failureStep;              // in words, kept for the table once the upgrader has gone
    JobState stopped;                     // where it was when the user interrupted it
    std::atomic<bool> hasStarted{false};  // it runs (or ran): it has a progress line

private:
    Console& m_console;
    const FlashSettings& m_settings;
    IPlatform& m_platform;
    std::unique_ptr<CVX7K30UpgradeUtil> m_upgrader;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_result{0};
    JobStep m_startFailure = JobStep::None;
    std::atomic<bool> m_answered{false};
    std::unique_ptr<JobTrace> m_trace;  // with --verbose
    mutable std::mutex m_versionLock;
    std::vector<std::string> m_versions;  // under m_versionLock
};

}  // namespace vx::cli
