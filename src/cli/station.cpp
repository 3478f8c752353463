#include "station.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "log_file.h"
#include "transport/device_manager.h"
#include "transport/hid_discovery.h"
#include "transport/msg_dispatcher.h"
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"
#include "user_text.h"

namespace vx::cli {

// One attempt on one unit: its upgrader, and what the job has said.
class Station::SlotJob final : public CZRUpgradeCallback {
public:
    explicit SlotJob(IPlatform& platform) : m_upgrader(std::make_unique<CVX7K30UpgradeUtil>(&platform)) {}
    ~SlotJob() override { m_upgrader.reset(); }

    bool Start(const JobRequest& request) { return m_upgrader->StartJob(request, this); }
    void OnUpgradeMessage(std::string text) override {
        // Version texts ("Cradle Loader Version: V1.02"), as the job logs
        // them: escaped already; the line break is not kept.
        if (text.find("Version: ") == std::string::npos) return;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_versions.size() < 16) m_versions.push_back(text.substr(0, 200));
    }
    void OnUpgradeProgress(int percent) override { m_percent.store(std::clamp(percent, 0, 100)); }
    void OnUpgradeComplete(int result) override {
        m_result.store(result);
        m_done.store(true);
    }

    bool Done() const { return m_done.load(); }
    // The worker has gone too: nothing changes what the upgrader says. A
    // stopped job says nothing more once stopped.
    bool Idle() const { return (m_done.load() || m_cancelled.load()) && !m_upgrader->IsBusy(); }
    bool Stopped() const { return m_cancelled.load() && !m_done.load(); }
    int Result() const { return m_result.load(); }
    int Percent() const { return m_percent.load(); }
    bool Confirmed() const { return m_upgrader->GetImageConfirmed(); }
    JobStep FailedAt() const { return m_upgrader->GetFailureCode(); }
    std::string FailureStep() const { return m_upgrader->GetFailureStep(); }
    void Cancel() {
        m_cancelled.store(true);
        m_upgrader->CancelJob();
    }
    CVX7K30UpgradeUtil& Upgrader() { return *m_upgrader; }
    std::vector<std::string> Versions() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_versions;
    }

private:
    std::unique_ptr<CVX7K30UpgradeUtil> m_upgrader;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_result{0};
    std::atomic<int> m_percent{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_versions;
};

struct Station::Slot {
    FlashDevice device;
    std::string name;        // as shown and recorded
    std::string changePath;  // the path device-change messages name it by
    SlotPhase phase = SlotPhase::Waiting;
    std::unique_ptr<SlotJob> job;
    // The unit in it.
    int unit = 0;
    int attempts = 0;
    std::string start;
    uint64_t startMs = 0;
    std::vector<std::string> versions;
    std::string startFailure;  // why the last attempt could not start
    JobStep startFailureStep = JobStep::None;
    int failuresInRow = 0;
    bool seenAbsent = false;  // its port was gone since its last unit (a serial slot)
    bool prompted = false;    // the operator was asked for its next unit
};

// Removals the device-change source reports: a cradle swapped for another
// between two looks is still seen to have gone.
class Station::RemovalWatch final : public CMsgHandler {
public:
    void HandleMsg(MsgData msg) override {
        if (msg.nType != MSG_DEVICE_REMOVED && msg.nType != MSG_PORT_REMOVED) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_removed.size() < 1024) m_removed.push_back(msg.strText);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_removed, {});
    }
    // Forgets what was heard of `path` so far.
    void Forget(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removed.erase(std::remove(m_removed.begin(), m_removed.end(), path), m_removed.end());
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_removed;
};

namespace {

std::string TargetWord(int object) {
    return object == kTargetCradle ? "cradle" : "hhu";
}
std::string FirmwareWord(int kind) {
    return kind == kFirmwareLoader ? "loader" : "app";
}

}  // namespace

Station::Station(StationSettings settings, IPlatform& platform, IEnterSource* enter, std::function<int()> interrupts,
                 StationOutput output)
    : m_settings(std::move(settings)),
      m_platform(platform),
      m_enter(enter),
      m_interrupts(std::move(interrupts)),
      m_out(std::move(output)) {
    m_settings.retries = std::max(0, m_settings.retries);
    m_settings.slotFailures = std::max(1, m_settings.slotFailures);
    m_lastTick = m_platform.TickMs();
    for (const auto& d : m_settings.slots) {
        auto slot = std::make_unique<Slot>();
        slot->device = d;
        slot->name = Visible(DeviceLabel(d));
        const std::string path = LinkOf(d.link).devicePath(m_platform, d.name);
        slot->changePath = d.link == LinkKind::Usb ? m_platform.StableDevicePath(path) : path;
        m_slots.push_back(std::move(slot));
    }
}

Station::~Station() {
    for (auto& s : m_slots) {
        if (s->job) s->job->Cancel();
    }
    m_slots.clear();
}

uint64_t Station::ClockMs() {
    const uint32_t now = m_platform.TickMs();
    m_clockMs += static_cast<uint32_t>(now - m_lastTick);
    m_lastTick = now;
    return m_clockMs;
}

double Station::NowSeconds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<double>(m_clockMs) / 1000.0;
}

bool Station::ArrivalDriven(const Slot& slot) const {
    return slot.device.link == LinkKind::Usb && m_settings.object == kTargetCradle;
}

bool Station::Present(const Slot& slot) {
    const LinkKindInfo& link = LinkOf(slot.device.link);
    return m_platform.DevicePresent(link.devicePath(m_platform, slot.device.name));
}

void Station::FindNewCradles() {
    for (const auto& entry : m_platform.EnumerateHidInterfaces()) {
        if (!HasIdentity(entry, kVx7k30.usb)) continue;
        const bool known = std::any_of(m_slots.begin(), m_slots.end(),
                                       [&](const std::unique_ptr<Slot>& s) { return s->device.name == entry.path; });
        if (known || m_slots.size() >= kMaxSlots) continue;
        auto slot = std::make_unique<Slot>();
        slot->device = {LinkKind::Usb, entry.path};
        slot->name = Visible(entry.path);
        slot->changePath = entry.path;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.push_back(std::move(slot));
    }
}

bool Station::MayStartMore() const {
    if (m_stopping) return false;
    if (m_settings.count > 0 && m_tally.passed + m_tally.running >= m_settings.count) return false;
    if (m_settings.maxFailures > 0 && m_tally.failed >= m_settings.maxFailures) return false;
    return true;
}

bool Station::StartAttempt(Slot& slot) {
    JobRequest request;
    request.target = m_settings.object;
    request.kind = m_settings.kind;
    request.link = slot.device.link;
    request.image = m_settings.image;
    request.imagePath = m_settings.image ? m_settings.image->path : std::string();
    request.device = slot.device.name;
    request.baudRate = m_settings.baud;
    request.words = m_settings.words;
    request.replyTimeoutMs = m_settings.replyTimeoutMs;
    request.usbReplyTimeoutMs = m_settings.replyTimeoutMs;
    auto job = std::make_unique<SlotJob>(m_platform);
    ++slot.attempts;
    // Flashing before the worker runs: whoever looks at the slot meanwhile
    // never sees it waiting for a unit while a job is on its way.
    SlotPhase before;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        before = slot.phase;
        slot.phase = SlotPhase::Flashing;
    }
    if (job->Start(request)) {
        std::unique_ptr<SlotJob> previous;  // ended: it goes once the lock is let go
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = std::move(slot.job);
        slot.job = std::move(job);
        slot.phase = SlotPhase::Flashing;
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        slot.phase = before;
    }
    slot.startFailureStep = job->FailedAt();
    const OpenFailure failure = job->Upgrader().PortOf(slot.device.link).GetLastOpenFailure();
    slot.startFailure = failure.kind != OpenError::None
                            ? std::string(DescribeOpenError(failure.kind)) +
                                  (failure.systemError ? " (error " + std::to_string(failure.systemError) + ")" : "")
                            : std::string("the job could not start");
    return false;
}

void Station::EndUnit(Slot& slot) {
    UnitRecord r;
    r.unit = slot.unit;
    r.start = slot.start;
    r.end = UtcTimestamp();
    r.slot = slot.name;
    r.target = TargetWord(m_settings.object);
    r.firmware = FirmwareWord(m_settings.kind);
    r.image = m_settings.imageName;
    r.size = m_settings.image ? m_settings.image->bytes.size() : 0;
    r.sha256 = m_settings.image ? m_settings.image->Sha256Hex() : std::string();
    r.versions = slot.versions;
    r.attempts = slot.attempts;
    r.version = m_settings.version;
    if (slot.job) {
        r.passed = slot.job->Result() == 1;
        r.confirmed = r.passed && slot.job->Confirmed();
        if (slot.job->Stopped()) {
            r.step = JobStepId(JobStep::Interrupted);
            r.cause = "interrupted";
        } else if (!r.passed) {
            r.step = JobStepId(slot.job->FailedAt());
            r.cause = slot.job->FailureStep();
        }
    } else {
        r.step = JobStepId(slot.startFailureStep);
        r.cause = slot.startFailure;
    }
    const uint64_t now = ClockMs();
    r.seconds = static_cast<double>(now - slot.startMs) / 1000.0;
    std::unique_ptr<SlotJob> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = std::move(slot.job);
        --m_tally.running;
        if (r.passed) {
            ++m_tally.passed;
        } else {
            ++m_tally.failed;
        }
        m_tally.lastEndSeconds = static_cast<double>(now) / 1000.0;
        m_tally.unitSeconds += r.seconds;
        slot.failuresInRow = r.passed ? 0 : slot.failuresInRow + 1;
    }
    // On disk before the slot takes its next unit.
    m_out.unitEnded(r);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (slot.failuresInRow >= m_settings.slotFailures) {
        slot.phase = SlotPhase::Off;
        m_out.say(std::to_string(slot.failuresInRow) + " failures in a row on " + slot.name +
                  ": check its cable and power; the other slots go on");
    } else {
        slot.phase = ArrivalDriven(slot) ? SlotPhase::Remove : SlotPhase::Waiting;
    }
    slot.seenAbsent = false;
    m_promptDue = true;
}

void Station::Update(Slot& slot, int presses) {
    switch (slot.phase) {
        case SlotPhase::Off:
            return;
        case SlotPhase::Flashing: {
            if (!slot.job->Idle()) return;
            // The cradle leaves the bus and comes back during the job (it
            // restarts): a removal heard while the job ran is not the unit
            // being taken out.
            GetDeviceManager().PumpMessages(0);
            if (m_removals) m_removals->Forget(slot.changePath);
            for (auto& v : slot.job->Versions()) {
                if (slot.versions.size() < 32) slot.versions.push_back(std::move(v));
            }
            // Again on the same unit while it is there; never after the user
            // asked to stop.
            if (slot.job->Result() != 1 && slot.attempts <= m_settings.retries && m_interrupts() == 0 &&
                Present(slot)) {
                if (StartAttempt(slot)) return;
            }
            EndUnit(slot);
            return;
        }
        case SlotPhase::Remove:
            if (!Present(slot)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                slot.phase = SlotPhase::Waiting;
            }
            return;
        case SlotPhase::Waiting:
            break;
    }
    if (!Present(slot)) {
        slot.seenAbsent = true;
        return;
    }
    if (!MayStartMore()) return;
    // A cradle over USB starts its job as it arrives (one there at the
    // start counts as arriving); otherwise the operator's Enter starts it,
    // or a serial port that was gone and is back.
    const bool portBack = slot.device.link == LinkKind::Com && slot.seenAbsent;
    // Enter starts the slots the operator was asked to fill, and no other:
    // a slot not asked may still hold the unit it has just flashed.
    if (!ArrivalDriven(slot) && !portBack && (presses == 0 || !slot.prompted)) return;
    slot.attempts = 0;
    slot.versions.clear();
    slot.start = UtcTimestamp();
    slot.startMs = ClockMs();
    if (StartAttempt(slot)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        slot.unit = ++m_tally.started;
        slot.prompted = false;
        ++m_tally.running;
        if (m_tally.firstStartSeconds < 0) m_tally.firstStartSeconds = static_cast<double>(slot.startMs) / 1000.0;
        slot.seenAbsent = false;
        return;
    }
    // Nothing was sent: no unit, but the slot's trouble counts.
    ++m_startFailures;
    m_out.say(slot.name + ": " + slot.startFailure);
    std::lock_guard<std::mutex> lock(m_mutex);
    slot.seenAbsent = false;
    if (++slot.failuresInRow >= m_settings.slotFailures) {
        slot.phase = SlotPhase::Off;
        m_out.say(std::to_string(slot.failuresInRow) + " failures in a row on " + slot.name +
                  ": check its cable and power; the other slots go on");
    } else {
        slot.phase = ArrivalDriven(slot) ? SlotPhase::Remove : SlotPhase::Waiting;
    }
}

void Station::Prompt() {
    m_promptDue = false;
    // As many slots asked for a unit as units can still start: those asked
    // already keep their numbers, then the others in order.
    int room = m_settings.count > 0 ? m_settings.count - m_tally.passed - m_tally.running : INT32_MAX;
    int next = m_tally.started;
    for (const auto& s : m_slots) {
        if (s->phase == SlotPhase::Waiting && !ArrivalDriven(*s) && s->prompted) {
            --room;
            ++next;
        }
    }
    for (const auto& s : m_slots) {
        if (s->phase != SlotPhase::Waiting || ArrivalDriven(*s) || s->prompted) continue;
        if (room-- <= 0) break;
        s->prompted = true;
        // "of N" while the unit can be one of the N; after failures the
        // units go on past N, and "unit 6 of 5" would say nothing.
        ++next;
        const std::string of =
            m_settings.count > 0 && next <= m_settings.count ? " of " + std::to_string(m_settings.count) : std::string();
        m_out.say("Put unit " + std::to_string(next) + of + " in its cradle on " + s->name + " and press Enter");
    }
}

namespace {
// Milliseconds between two looks at running jobs on a simulated clock.
constexpr uint32_t kSimulatedLookMs = 10;
}  // namespace

int Station::Run() {
    const bool system = &m_platform == &SystemPlatform();
    const bool usb = m_settings.anyCradle || std::any_of(m_slots.begin(), m_slots.end(),
                                                         [](const auto& s) { return s->device.link == LinkKind::Usb; });
    if (system && usb) GetDeviceManager().Start(nullptr);
    RemovalWatch removals;
    GetMsgDispatcher()->AddHandler(&removals);
    m_removals = &removals;
    bool cancelled = false;
    for (;;) {
        // Device arrivals and removals reach the jobs from this thread.
        GetDeviceManager().PumpMessages(0);
        for (const auto& path : removals.Take()) {
            for (auto& s : m_slots) {
                if (s->changePath != path) continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                if (s->phase == SlotPhase::Remove) s->phase = SlotPhase::Waiting;
                if (s->phase == SlotPhase::Waiting) s->seenAbsent = true;
            }
        }
        const int interrupts = m_interrupts();
        if (interrupts > 0 && !m_stopping) {
            m_stopping = true;
            m_stopReason = "interrupted";
            if (m_tally.running > 0) {
                m_out.say("stopping: no new unit starts; the running writes finish (Ctrl-C again interrupts them)");
            }
        }
        if (interrupts > 1 && !cancelled) {
            cancelled = true;
            for (auto& s : m_slots) {
                if (s->job) s->job->Cancel();
            }
        }
        if (m_settings.anyCradle) FindNewCradles();
        const int presses = m_enter ? m_enter->TakePresses() : 0;
        for (size_t i = 0; i < m_slots.size(); ++i) Update(*m_slots[i], presses);
        ClockMs();
        if (!m_stopping) {
            if (m_settings.count > 0 && m_tally.passed >= m_settings.count) {
                m_stopping = true;
                m_stopReason = std::to_string(m_tally.passed) + " units passed";
            } else if (m_settings.maxFailures > 0 && m_tally.failed >= m_settings.maxFailures) {
                m_stopping = true;
                m_stopReason = std::to_string(m_tally.failed) + " units failed (--max-failures)";
            } else if (!m_slots.empty() && std::all_of(m_slots.begin(), m_slots.end(),
                                                       [](const auto& s) { return s->phase == SlotPhase::Off; })) {
                m_stopping = true;
                m_stopReason = "every slot is switched off";
            }
        }
        if (m_stopping && m_tally.running == 0) break;
        if (m_promptDue && MayStartMore()) Prompt();
        m_out.tick();
        if (system) {
            GetDeviceManager().PumpMessages(static_cast<int>(m_settings.pollMs));
        } else if (m_tally.running > 0) {
            // A simulated world: a wait on its clock, short enough for the
            // device changes the running jobs wait for to reach them soon.
            m_platform.SleepMs(std::min(kSimulatedLookMs, m_settings.pollMs));
        } else {
            m_platform.SleepMs(m_settings.pollMs);
        }
    }
    GetMsgDispatcher()->RemoveHandler(&removals);
    m_removals = nullptr;
    m_out.tick();
    if (cancelled) return kExitInterrupted;
    if (m_tally.started == 0 && m_startFailures > 0) return kExitCannotStart;
    return m_tally.failed > 0 ? kExitJobFailed : kExitSuccess;
}

Tally Station::GetTally() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tally;
}

std::vector<SlotView> Station::Slots() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SlotView> out;
    for (const auto& s : m_slots) {
        SlotView v;
        v.name = s->name;
        v.phase = s->phase;
        v.unit = s->unit;
        v.percent = s->job ? s->job->Percent() : 0;
        out.push_back(v);
    }
    return out;
}

std::string Station::StopReason() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopReason;
}

namespace {

std::string Fixed(double v, int digits) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

double UnitsPerHour(const Tally& t, double now) {
    const int ended = t.passed + t.failed;
    if (ended == 0 || t.firstStartSeconds < 0) return 0;
    const double span = std::max(now, t.lastEndSeconds) - t.firstStartSeconds;
    return span > 0 ? ended * 3600.0 / span : 0;
}

std::string YieldText(const Tally& t) {
    const int ended = t.passed + t.failed;
    return ended ? Fixed(100.0 * t.passed / ended, 1) + " %" : std::string("-");
}

std::string SlotText(const SlotView& s) {
    switch (s.phase) {
        case SlotPhase::Waiting:
            return s.name + " waiting";
        case SlotPhase::Flashing:
            return s.name + " flashing " + std::to_string(s.percent) + " %";
        case SlotPhase::Remove:
            return s.name + " remove the cradle";
        case SlotPhase::Off:
            return s.name + " switched off";
    }
    return s.name;
}

// The last part of a path ("ttyUSB0" of "/dev/ttyUSB0"), for a narrow line.
std::string ShortName(const std::string& name) {
    // An interface path's class ("#{...}") says nothing about the slot.
    const size_t classAt = name.rfind("#{");
    const std::string bare =
        classAt != std::string::npos && !name.empty() && name.back() == '}' ? name.substr(0, classAt) : name;
    const size_t slash = bare.find_last_of("/\\#");
    std::string s = slash == std::string::npos ? bare : bare.substr(slash + 1);
    if (s.empty()) s = name;
    return s.size() > 16 ? s.substr(s.size() - 16) : s;
}

}  // namespace

std::string TallyLine(const Tally& t, int count, const std::vector<SlotView>& slots, double now, int columns) {
    const size_t width = static_cast<size_t>(columns > 20 ? columns - 1 : 79);
    std::string line = "passed " + std::to_string(t.passed) + (count > 0 ? "/" + std::to_string(count) : "") +
                       ", failed " + std::to_string(t.failed) + ", yield " + YieldText(t) + ", " +
                       Fixed(UnitsPerHour(t, now), 0) + "/h";
    for (const auto& s : slots) {
        SlotView shortView = s;
        shortView.name = ShortName(s.name);
        const std::string part = " | " + SlotText(shortView);
        if (line.size() + part.size() > width) {
            if (line.size() + 6 <= width) line += " | ...";
            break;
        }
        line += part;
    }
    if (line.size() > width) line.resize(width);
    return line;
}

std::string SummaryText(const Tally& t) {
    const int ended = t.passed + t.failed;
    std::string out = "units " + std::to_string(ended) + ", passed " + std::to_string(t.passed) + ", failed " +
                      std::to_string(t.failed) + ", yield " + YieldText(t);
    if (ended > 0) {
        out += ", mean " + Fixed(t.unitSeconds / ended, 1) + " s per unit, " +
               Fixed(UnitsPerHour(t, t.lastEndSeconds), 0) + " units per hour";
    }
    return out + "\n";
}

}  // namespace vx::cli
