#include "flash_jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#if !defined(_WIN32)
#include <grp.h>
#include <sys/stat.h>
#endif

#include "engine/device_text.h"
#include "engine/firmware_file.h"
#include "job_view.h"
#include "log_file.h"
#include "transport/device_manager.h"
#include "transport/hid_discovery.h"
#include "transport/msg_dispatcher.h"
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
    std::string FailureCode() const { return JobStepId(m_upgrader ? m_upgrader->GetFailureCode() : m_startFailure); }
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

    const FlashDevice device;
    const std::string label;
    JobTracker tracker;
    double startedAt = 0, endedAt = 0;
    int status = kExitSuccess;            // what this job says about the exit status
    std::string failureStep;              // in words, kept for the table once the upgrader has gone
    std::atomic<bool> hasStarted{false};  // it runs (or ran): it has a progress line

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
// lines of several jobs never cut into each other. With cursor control the
// progress lines are redrawn in place below the texts, each fitted to the
// terminal's width so that none wraps; without (TERM=dumb) a plain block of
// them goes out when a phase changes and at most every few seconds.
class Console {
public:
    Console(Io& io, OutputMode mode, bool several, LogFile* log)
        : m_io(io), m_mode(mode), m_several(several), m_log(log) {}

    void SetJobs(std::vector<std::unique_ptr<Job>>* jobs) { m_jobs = jobs; }

    void Text(Job& job, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        job.tracker.OnText(text);
        const std::string json = m_mode == OutputMode::Json || m_log ? JsonLog(job.label, text) : std::string();
        if (m_log) m_log->Write(json);
        if (m_mode == OutputMode::Quiet) return;
        ClearLines();
        if (m_mode == OutputMode::Json) {
            m_io.out(json);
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

    // A job's result for scripts: on standard output with --json, in the
    // record always.
    void Result(const std::string& json) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_log) m_log->Write(json);
        if (m_mode != OutputMode::Json) return;
        ClearLines();
        m_io.out(json);
        DrawLines(true);
    }

    // Redraws when something shown changed (the ETA counts down by itself).
    void Tick() {
        std::lock_guard<std::mutex> lock(m_mutex);
        DrawLines(false);
    }

    // The jobs have ended: their progress lines stay as the last word of
    // each (`keep`), or go (an interrupt). Nothing is drawn afterwards.
    void Finish(bool keep) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
        if (keep) {
            DrawLines(true);
        } else {
            ClearLines();
        }
        m_shown = 0;
        m_finished = true;
    }

    bool DrawsLines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return ShowsLines();
    }

private:
    static constexpr double kPlainPeriodS = 5.0;

    bool ShowsLines() const { return m_io.progress && m_mode != OutputMode::Quiet && m_jobs; }

    int Width() const {
        int columns = m_io.columns ? m_io.columns() : 0;
        if (columns <= 0) columns = 80;
        // The last column is left free: a line that fills it leaves some
        // terminals waiting to wrap.
        return std::max(1, std::min(columns, 1000) - 1);
    }

    void ClearLines() {
        if (m_shown == 0) return;
        m_io.err("\r\x1b[" + std::to_string(m_shown) + "A\x1b[J");
        m_shown = 0;
        m_throttle = RedrawThrottle();
    }

    void DrawLines(bool force) {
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
        if (lines == 0 || !m_throttle.ShouldDraw(block, now, force || m_shown == 0)) return;
        // Back to the first line, everything below it cleared: what the
        // terminal holds of an earlier draw goes, however it was wrapped.
        const std::string up = m_shown > 0 ? "\r\x1b[" + std::to_string(m_shown) + "A\x1b[J" : std::string();
        m_io.err(up + block);
        m_shown = lines;
    }

    // Plain lines: when a phase changed, at the end, and otherwise every few
    // seconds while something changed.
    void DrawPlain(double now, int width, bool force) {
        std::string phases, block;
        for (const auto& job : *m_jobs) {
            if (!job->hasStarted.load()) continue;
            phases += PhaseName(job->tracker.State().phase);
            phases += ',';
            block += RenderProgressLine(job->tracker, now, false, width) + "\n";
        }
        const bool phaseChanged = phases != m_plainPhases;
        const bool due = m_plainAt < 0 || now - m_plainAt >= kPlainPeriodS;
        if (block.empty() || block == m_plainLast || !(phaseChanged || due || (force && m_finishing))) return;
        m_io.err(block);
        m_plainLast = block;
        m_plainPhases = phases;
        m_plainAt = now;
    }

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

Job::Job(Console& console, FlashDevice dev, const FlashSettings& settings, IPlatform& platform)
    : device(std::move(dev)),
      label(Shown(DeviceLabel(device))),
      tracker(label, settings.imageSize, !device.usb && device.linePaced ? settings.baud : 0,
              Shown(ShortDeviceName(DeviceLabel(device)))),
      m_console(console),
      m_settings(settings),
      m_platform(platform) {}

bool Job::Start(std::string& whyNot, std::string& advice) {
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
        if (failure.kind == OpenError::NotFound && !device.usb) advice = "'vxflash list' shows the serial ports";
        if (failure.kind == OpenError::NotFound && device.usb && !device.name.empty()) {
            advice = "'vxflash list' shows the cradles attached by USB";
        }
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
    switch (status) {
        case kExitSuccess:
            return "success";
        case kExitCannotStart:
            return "not started";
        case kExitInterrupted:
            return "interrupted";
        default:
            return "failed";
    }
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// What a job wrote: "64.0 KiB", or "12.0 KiB of 64.0 KiB" when it stopped
// short.
std::string Written(const JobTracker& tracker) {
    const JobState& s = tracker.State();
    std::string text = HumanBytes(static_cast<double>(s.bytesDone));
    if (s.bytesDone < s.bytesTotal) text += " of " + HumanBytes(static_cast<double>(s.bytesTotal));
    return text;
}

std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs) {
    // Every column as wide as its widest entry, its heading included.
    struct Row {
        std::string device, result, time, written, rate, detail;
    };
    std::vector<Row> rows;
    Row widths{"DEVICE", "RESULT", "TIME", "WRITTEN", "RATE", ""};
    size_t w[5] = {6, 6, 4, 7, 4};
    for (const auto& job : jobs) {
        Row r{job->label, ResultWord(job->status),
              "-",        "-",
              "-",        job->status == kExitJobFailed ? Shown(job->failureStep) : ""};
        if (job->status != kExitCannotStart) {
            r.time = Seconds(job->endedAt - job->startedAt);
            r.written = Written(job->tracker);
            const double rate = job->tracker.AverageRate();
            if (rate > 0) r.rate = HumanBytes(rate) + "/s";
        }
        rows.push_back(r);
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) w[i] = std::max(w[i], cells[i]->size());
    }
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + temporary`
    // for an overlapping copy and warns (-Wrestrict).
    std::string out = "\n";
    auto line = [&](const Row& r) {
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) {
            out += Pad(*cells[i], w[i]);
            out += "  ";
        }
        out += r.detail;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    };
    widths.detail = "DETAIL";
    line(widths);
    for (const auto& r : rows) line(r);
    return out;
}

// The closing line of one device's job, for people: what it wrote, in how
// long, and how fast the transfer went.
std::string ClosingLine(const Job& job) {
    std::string text = Written(job.tracker) + " written in " + Seconds(job.endedAt - job.startedAt);
    const double rate = job.tracker.AverageRate();
    if (rate > 0) text += ", transfer at " + HumanBytes(rate) + "/s";
    if (job.Result() == 1) {
        text += job.Confirmed() ? "; verified: the handheld unit confirmed the image"
                                : "; acknowledged: the device took every block (it does not confirm the whole image)";
    }
    return text;
}

// What the user may check or change after a job failed, following its
// cause; "" when there is nothing to add to the step's words. The cable and
// the power are suspects only when nothing answered at all.
std::string FailureAdvice(const Job& job, const FlashSettings& settings, IPlatform& platform) {
    const std::string code = job.FailureCode();
    const std::string port = job.device.usb ? std::string() : Shown(platform.SerialDevicePath(job.device.name));
    if (code == JobStepId(JobStep::EntryUnanswered)) {
        return "nothing answers on " + port +
               ": check that the cradle has power, that its cable is plugged in at both ends, and that this is its "
               "port ('vxflash list' shows the serial ports)";
    }
    if (code == JobStepId(JobStep::EntryWrongReply)) {
        return "something answers on " + port +
               ", but not as expected: start the job again; if this comes back, check that this is the cradle's "
               "port ('vxflash list' shows the serial ports) and that no other program uses it";
    }
    if (code == JobStepId(JobStep::LineSpeedRefused)) {
        int lower = 0;
        for (int rate : kBaudRates) {
            if (rate < settings.baud) lower = rate;
        }
        if (lower > 0) return "try --baud " + std::to_string(lower) + " or lower";
    }
    return {};
}

// Tells the cradle of `device` from its arrival: a message from the
// device-change source wakes the wait, which then looks again.
class ArrivalWatch final : public CMsgHandler {
public:
    explicit ArrivalWatch(IEvent* event) : m_event(event) {}
    void HandleMsg(MsgData msg) override {
        if (msg.nType == MSG_DEVICE_ARRIVED && m_event) m_event->Set();
    }

private:
    IEvent* m_event;
};

bool DeviceThere(const FlashDevice& device, IPlatform& platform) {
    if (device.usb && device.name.empty()) {
        std::string path;
        return FindHidDevicePath(path, platform) == 1;
    }
    return platform.DevicePresent(device.usb ? device.name : platform.SerialDevicePath(device.name));
}

std::string WhatIsAwaited(const FlashDevice& device, IPlatform& platform) {
    if (device.usb && device.name.empty()) return "a cradle on USB";
    if (device.usb) return "the USB interface " + Shown(device.name);
    return Shown(platform.SerialDevicePath(device.name));
}

std::string SecondsText(uint32_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", ms / 1000.0);
    return buf;
}

enum class WaitEnd { AllThere, TimedOut, Interrupted };

// --wait: until every device is there, `settings.waitMs` pass, or the user
// interrupts. Serial ports are looked for every 200 ms; a cradle on USB when
// the device-change source reports an arrival, and every second besides.
WaitEnd WaitForDevices(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform,
                       Io& io) {
    constexpr uint32_t kStepMs = 200, kUsbLookMs = 1000;
    const bool people = settings.output != OutputMode::Quiet;
    std::unique_ptr<IEvent> arrived = platform.CreateEvent(false, false);
    ArrivalWatch watch(arrived.get());
    const bool anyUsb = std::any_of(devices.begin(), devices.end(), [](const FlashDevice& d) { return d.usb; });
    if (anyUsb) {
        if (&platform == &SystemPlatform()) GetDeviceManager().Start(nullptr);
        GetMsgDispatcher()->AddHandler(&watch);
    }
    struct Missing {
        const FlashDevice* device;
        bool there = false;
    };
    std::vector<Missing> missing;
    for (const auto& d : devices) {
        if (!DeviceThere(d, platform)) missing.push_back({&d});
    }
    WaitEnd end = WaitEnd::AllThere;
    if (!missing.empty()) {
        if (people) {
            for (const auto& m : missing) {
                io.err("vxflash: waiting up to " + SecondsText(settings.waitMs) + " for " +
                       WhatIsAwaited(*m.device, platform) + " to appear (Ctrl-C stops)\n");
            }
        }
        const uint32_t start = platform.TickMs();
        uint32_t lastUsbLook = start;
        for (;;) {
            if (io.interrupted()) {
                end = WaitEnd::Interrupted;
                break;
            }
            const uint32_t elapsed = platform.TickMs() - start;
            if (elapsed >= settings.waitMs) {
                end = WaitEnd::TimedOut;
                break;
            }
            // Arrivals reach the dispatcher from this thread.
            GetDeviceManager().PumpMessages(0);
            const uint32_t step = std::min(kStepMs, settings.waitMs - elapsed);
            bool woken = false;
            if (arrived) {
                woken = arrived->Wait(static_cast<int>(step));
            } else {
                platform.SleepMs(step);
            }
            const uint32_t now = platform.TickMs();
            const bool lookUsb = woken || now - lastUsbLook >= kUsbLookMs;
            if (lookUsb) lastUsbLook = now;
            bool all = true;
            for (auto& m : missing) {
                if (!m.there && (!m.device->usb || lookUsb)) {
                    m.there = DeviceThere(*m.device, platform);
                    if (m.there && people) io.err("vxflash: " + WhatIsAwaited(*m.device, platform) + " is there\n");
                }
                all = all && m.there;
            }
            if (all) break;
        }
        if (end == WaitEnd::TimedOut) {
            for (const auto& m : missing) {
                if (!m.there) {
                    io.err("vxflash: " + WhatIsAwaited(*m.device, platform) + " did not appear within " +
                           SecondsText(settings.waitMs) + "\n");
                }
            }
        }
    }
    if (anyUsb) GetMsgDispatcher()->RemoveHandler(&watch);
    return end;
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
    if (!device.usb) return device.name;
    return device.name.empty() ? std::string("usb") : device.name;
}

int RunFlashJobs(const std::vector<FlashDevice>& devices, const FlashSettings& settings, IPlatform& platform, Io& io) {
    if (settings.waitMs > 0) {
        const WaitEnd end = WaitForDevices(devices, settings, platform, io);
        if (end == WaitEnd::Interrupted) {
            for (const auto& d : devices) {
                const std::string json = JsonResult(Shown(DeviceLabel(d)), 0, kExitInterrupted, "interrupted",
                                                    JobStepId(JobStep::Interrupted));
                if (settings.log) settings.log->Write(json);
                if (settings.output == OutputMode::Json) io.out(json);
            }
            io.err("vxflash: interrupted while waiting; no job was started\n");
            return kExitInterrupted;
        }
        // Those that did not come fail to start, each with its cause.
    }

    Console console(io, settings.output, devices.size() > 1, settings.log);
    std::vector<std::unique_ptr<Job>> jobs;
    for (const auto& d : devices) jobs.push_back(std::make_unique<Job>(console, d, settings, platform));
    console.SetJobs(&jobs);
    const bool advise = settings.output != OutputMode::Json;

    size_t running = 0;
    for (auto& job : jobs) {
        std::string whyNot, advice;
        if (job->Start(whyNot, advice)) {
            job->hasStarted.store(true);
            ++running;
        } else {
            job->status = kExitCannotStart;
            console.Error(advise && !advice.empty() ? whyNot + " (" + advice + ")" : whyNot);
            console.Result(JsonResult(job->label, 0, kExitCannotStart, whyNot, job->FailureCode()));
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
        const double stoppedAt = NowSeconds();
        // No progress line is left behind half drawn.
        const bool cleared = console.DrawsLines() && io.cursor;
        console.Finish(false);
        // Every device still ends with its result: what a job that had
        // ended said, "interrupted" for the others. Those that could not
        // start have theirs already.
        for (auto& job : jobs) {
            if (job->status == kExitCannotStart) continue;
            if (job->Done()) {
                job->status = job->Result() == 1 ? kExitSuccess : kExitJobFailed;
                if (job->status) job->failureStep = job->FailureStep();
                console.Result(JsonResult(job->label, job->Result(), job->status, job->failureStep,
                                          job->status ? job->FailureCode() : "", job->ConfirmedIfDone()));
            } else {
                job->status = kExitInterrupted;
                console.Result(
                    JsonResult(job->label, 0, kExitInterrupted, "interrupted", JobStepId(JobStep::Interrupted)));
            }
        }
        // Once the workers have gone, nothing changes what the table shows.
        for (auto& job : jobs) job->Release();
        if (jobs.size() > 1 && settings.output == OutputMode::Texts) {
            for (auto& job : jobs) {
                if (job->status == kExitInterrupted) job->endedAt = stoppedAt;
            }
            console.Out(SummaryTable(jobs));
        }
        io.err(std::string(cleared ? "" : "\n") + "vxflash: interrupted; the device may need the job again\n");
        return kExitInterrupted;
    }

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
            const std::string advice = advise ? FailureAdvice(*job, settings, platform) : std::string();
            if (!advice.empty()) console.Error((jobs.size() > 1 ? job->label + ": " : std::string()) + advice);
        }
        console.Result(JsonResult(job->label, job->Result(), job->status, job->status ? job->FailureStep() : "",
                                  job->status ? job->FailureCode() : "", job->ConfirmedIfDone()));
    }
    if (jobs.size() > 1 && settings.output == OutputMode::Texts) console.Out(SummaryTable(jobs));
    if (jobs.size() == 1 && anyRan && settings.output == OutputMode::Texts && io.progress) {
        console.Error(ClosingLine(*jobs.front()));
    }
    for (auto& job : jobs) job->Release();
    if (anyFailed) return kExitJobFailed;
    if (!allStarted) return anyRan ? kExitJobFailed : kExitCannotStart;
    return kExitSuccess;
}

}  // namespace vx::cli
