#include "flash_jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#endif

#include "engine/device_text.h"
#include "engine/firmware_file.h"
#include "job_view.h"
#include "transport/device_manager.h"
#include "upgrade/failure_text.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace vx::cli {

namespace {

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Shown(const std::string& s) {
    return EscapeDeviceText(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string DescribePortFailure(const FlashDevice& device, const std::string& path, const OpenFailure& failure) {
    if (device.usb && failure.kind == OpenError::NotFound && device.name.empty()) {
        return "no cradle found on USB (is it plugged in? 'vxflash list' shows what is attached)";
    }
    return DescribePortOpenFailure(failure, path, device.usb);
}

class Console;

// One device's job: its upgrader, what it has shown, how it ended.
class Job final : public CZRUpgradeCallback, public ITransferObserver {
public:
    Job(Console& console, FlashDevice device, const FlashSettings& settings, IPlatform& platform);

    bool Start(std::string& whyNot);
    void OnUpgradeMessage(std::string text) override;
    void OnUpgradeProgress(int percent) override;
    void OnUpgradeComplete(int result) override;
    void OnBlocksDone(int done, int total) override;

    bool Done() const { return m_done.load(); }
    int Result() const { return m_result.load(); }
    std::string FailureStep() const { return m_upgrader ? m_upgrader->GetFailureStep() : std::string(); }
    // The failure step's code, for scripts; kept from a start that failed.
    std::string FailureCode() const { return JobStepId(m_upgrader ? m_upgrader->GetFailureCode() : m_startFailure); }
    void Cancel() {
        if (m_upgrader) m_upgrader->CancelJob();
    }
    void Release() { m_upgrader.reset(); }

    const FlashDevice device;
    const std::string label;
    JobTracker tracker;
    double startedAt = 0, endedAt = 0;
    int status = kExitSuccess;  // what this job says about the exit status

private:
    Console& m_console;
    const FlashSettings& m_settings;
    IPlatform& m_platform;
    std::unique_ptr<CVX7K30UpgradeUtil> m_upgrader;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_result{0};
    JobStep m_startFailure = JobStep::None;
};

// All output goes through here, under one lock, so that texts and progress
// lines of several jobs never cut into each other.
class Console {
public:
    Console(Io& io, OutputMode mode, bool several) : m_io(io), m_mode(mode), m_several(several) {}

    void SetJobs(std::vector<std::unique_ptr<Job>>* jobs) { m_jobs = jobs; }

    void Text(Job& job, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.tracker.OnText(text);
        if (m_mode == OutputMode::Quiet) return;
        ClearLines();
        if (m_mode == OutputMode::Json) {
            m_io.out(JsonLog(job.label, text));
        } else {
            m_io.out(m_several ? job.label + ": " + text : text);
        }
        DrawLines(true);
    }

    void Blocks(Job& job, int done, int total) {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.tracker.OnBlocks(done, total, NowSeconds());
    }

    void Progress(Job& job, int percent) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int before = job.tracker.State().percent;
        job.tracker.OnProgress(percent);
        if (m_mode == OutputMode::Json && (percent != before || percent == 0)) {
            ClearLines();
            m_io.out(JsonProgress(job.tracker, NowSeconds()));
            DrawLines(true);
        } else {
            DrawLines(false);
        }
    }

    void Complete(Job& job, int result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.tracker.OnComplete(result);
        DrawLines(true);
    }

    void Error(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLines();
        m_io.err("vxflash: " + line + "\n");
        DrawLines(true);
    }

    void Out(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLines();
        m_io.out(text);
        DrawLines(true);
    }

    // Redraws when something shown changed (the ETA counts down by itself).
    void Tick() {
        std::lock_guard<std::mutex> lock(m_mutex);
        DrawLines(false);
    }

    // The progress lines stay as the last word of each job.
    void Finish() {
        std::lock_guard<std::mutex> lock(m_mutex);
        DrawLines(true);
        m_shown = 0;
    }

private:
    bool ShowsLines() const { return m_io.progress && m_mode != OutputMode::Quiet && m_jobs; }

    void ClearLines() {
        if (m_shown == 0) return;
        m_io.err("\x1b[" + std::to_string(m_shown) + "A\x1b[J");
        m_shown = 0;
        m_throttle = RedrawThrottle();
    }

    void DrawLines(bool force) {
        if (!ShowsLines()) return;
        const double now = NowSeconds();
        std::string block;
        for (const auto& job : *m_jobs) {
            block += "\x1b[2K" + RenderProgressLine(job->tracker, now, m_io.colour) + "\n";
        }
        if (!m_throttle.ShouldDraw(block, now, force || m_shown == 0)) return;
        const std::string up = m_shown > 0 ? "\x1b[" + std::to_string(m_shown) + "A" : std::string();
        m_io.err(up + block);
        m_shown = m_jobs->size();
    }

    Io& m_io;
    const OutputMode m_mode;
    const bool m_several;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Job>>* m_jobs = nullptr;
    size_t m_shown = 0;
    RedrawThrottle m_throttle;
};

Job::Job(Console& console, FlashDevice dev, const FlashSettings& settings, IPlatform& platform)
    : device(std::move(dev)),
      label(Shown(DeviceLabel(device))),
      tracker(label, settings.imageSize, device.usb ? 0 : settings.baud),
      m_console(console),
      m_settings(settings),
      m_platform(platform) {}

bool Job::Start(std::string& whyNot) {
    m_upgrader = std::make_unique<CVX7K30UpgradeUtil>(&m_platform);
    m_upgrader->SetHandshakeWords(m_settings.words);
    if (m_settings.replyTimeoutMs > 0) m_upgrader->SetReplyTimeoutMs(m_settings.replyTimeoutMs);
    startedAt = NowSeconds();
    const int started = device.usb ? m_upgrader->StartUsbUpgrade(m_settings.image, m_settings.kind, m_settings.object,
                                                                 this, device.name)
                                   : m_upgrader->StartComUpgrade(m_settings.image, m_settings.kind, m_settings.object,
                                                                 device.name, m_settings.baud, this);
    if (started) return true;
    m_startFailure = m_upgrader->GetFailureCode();
    const OpenFailure failure =
        device.usb ? m_upgrader->UsbPort().GetLastOpenFailure() : m_upgrader->ComPort().GetLastOpenFailure();
    if (failure.kind != OpenError::None) {
        const std::string path = device.usb ? device.name : m_platform.SerialDevicePath(device.name);
        whyNot = (path.empty() ? std::string("USB") : Shown(path)) + ": " + DescribePortFailure(device, path, failure);
    } else {
        whyNot = label + ": the job could not start";
    }
    m_upgrader.reset();
    return false;
}

void Job::OnUpgradeMessage(std::string text) {
    m_console.Text(*this, text);
}
void Job::OnUpgradeProgress(int percent) {
    m_console.Progress(*this, percent);
}
void Job::OnBlocksDone(int done, int total) {
    m_console.Blocks(*this, done, total);
}
void Job::OnUpgradeComplete(int result) {
    m_result.store(result);
    endedAt = NowSeconds();
    m_console.Complete(*this, result);
    m_done.store(true);
}

std::string Pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

const char* ResultWord(int status) {
    return status == kExitSuccess ? "success" : status == kExitCannotStart ? "not started" : "failed";
}

std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs) {
    // Every column as wide as its widest entry, its heading included.
    struct Row {
        std::string device, result, time, detail;
    };
    std::vector<Row> rows;
    size_t device = 6, result = 6, time = 4;
    for (const auto& job : jobs) {
        char seconds[32] = "-";
        if (job->status != kExitCannotStart) {
            std::snprintf(seconds, sizeof seconds, "%.1f s", job->endedAt - job->startedAt);
        }
        rows.push_back({job->label, ResultWord(job->status), seconds,
                        job->status == kExitJobFailed ? Shown(job->FailureStep()) : ""});
        device = std::max(device, rows.back().device.size());
        result = std::max(result, rows.back().result.size());
        time = std::max(time, rows.back().time.size());
    }
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + temporary`
    // for an overlapping copy and warns (-Wrestrict).
    std::string out = "\n";
    auto line = [&](const Row& r) {
        out += Pad(r.device, device);
        out += "  ";
        out += Pad(r.result, result);
        out += "  ";
        out += Pad(r.time, time);
        out += "  ";
        out += r.detail;
        out += '\n';
    };
    line({"DEVICE", "RESULT", "TIME", "DETAIL"});
    for (const auto& r : rows) line(r);
    return out;
}

}  // namespace

int RefuseJobs(const std::vector<FlashDevice>& devices, OutputMode output, const std::string& jobText,
               const std::string& cause, Io& io) {
    if (output == OutputMode::Texts) io.out(jobText);
    io.err("vxflash: " + cause + "\n");
    if (output == OutputMode::Json) {
        for (const auto& d : devices) {
            io.out(JsonResult(Shown(DeviceLabel(d)), 0, kExitCannotStart, cause, JobStepId(JobStep::ImageNotOpened)));
        }
    }
    return kExitCannotStart;
}

std::string DeviceLabel(const FlashDevice& device) {
    if (!device.usb) return device.name;
    return device.name.empty() ? std::string("usb") : device.name;
}

int RunFlashJobs(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform, Io& io) {
    Console console(io, settings.output, devices.size() > 1);
    std::vector<std::unique_ptr<Job>> jobs;
    for (const auto& d : devices) jobs.push_back(std::make_unique<Job>(console, d, settings, platform));
    console.SetJobs(&jobs);

    size_t running = 0;
    for (auto& job : jobs) {
        std::string whyNot;
        if (job->Start(whyNot)) {
            ++running;
        } else {
            job->status = kExitCannotStart;
            console.Error(whyNot);
            if (settings.output == OutputMode::Json) {
                console.Out(JsonResult(job->label, 0, kExitCannotStart, whyNot, job->FailureCode()));
            }
        }
    }

    bool interrupted = false;
    while (running > 0) {
        // Device arrivals and removals reach the jobs from this thread.
        GetDeviceManager().PumpMessages(50);
        running = 0;
        for (auto& job : jobs) running += job->status != kExitCannotStart && !job->Done();
        if (running > 0 && io.interrupted()) {
            interrupted = true;
            for (auto& job : jobs) job->Cancel();
            break;
        }
        console.Tick();
    }
    if (interrupted) {
        console.Finish();
        if (settings.output == OutputMode::Json) {
            // Every device still ends with its result: what a job that had
            // ended said, "interrupted" for the others. Those that could not
            // start have theirs already.
            for (auto& job : jobs) {
                if (job->status == kExitCannotStart) continue;
                if (job->Done()) {
                    const int status = job->Result() == 1 ? kExitSuccess : kExitJobFailed;
                    console.Out(JsonResult(job->label, job->Result(), status, status ? job->FailureStep() : "",
                                           status ? job->FailureCode() : ""));
                } else {
                    console.Out(
                        JsonResult(job->label, 0, kExitInterrupted, "interrupted", JobStepId(JobStep::Interrupted)));
                }
            }
        }
        for (auto& job : jobs) job->Release();
        io.err("\nvxflash: interrupted; the device may need the job again\n");
        return kExitInterrupted;
    }

    console.Finish();
    bool anyFailed = false, allStarted = true, anyRan = false;
    for (auto& job : jobs) {
        if (job->status == kExitCannotStart) {
            allStarted = false;
            continue;
        }
        anyRan = true;
        if (job->Result() != 1) {
            job->status = kExitJobFailed;
            anyFailed = true;
            const std::string step = job->FailureStep();
            if (!step.empty()) {
                console.Error(jobs.size() > 1 ? job->label + ": the job failed: " + Shown(step)
                                              : "the job failed: " + Shown(step));
            }
        }
        if (settings.output == OutputMode::Json) {
            console.Out(JsonResult(job->label, job->Result(), job->status, job->status ? job->FailureStep() : "",
                                   job->status ? job->FailureCode() : ""));
        }
    }
    if (jobs.size() > 1 && settings.output == OutputMode::Texts) console.Out(SummaryTable(jobs));
    for (auto& job : jobs) job->Release();
    if (anyFailed) return kExitJobFailed;
    if (!allStarted) return anyRan ? kExitJobFailed : kExitCannotStart;
    return kExitSuccess;
}

}  // namespace vx::cli
