// A station: slots that flash one unit after another, each as it arrives
// (a cradle plugged in over USB) or when the operator presses Enter, with a
// record for every unit and a tally of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine/firmware_file.h"
#include "flash_jobs.h"
#include "unit_record.h"

namespace vx::cli {

// Presses of Enter, taken by the station's loop.
class IEnterSource {
public:
    virtual ~IEnterSource() = default;
    // How many presses came since the last call.
    virtual int TakePresses() = 0;
};

// Enter presses that a caller (a thread reading standard input, a test)
// adds.
class EnterCounter final : public IEnterSource {
public:
    void Press() { m_presses.fetch_add(1); }
    int TakePresses() override { return m_presses.exchange(0); }

private:
    std::atomic<int> m_presses{0};
};

struct StationSettings {
    // Named slots: a serial port each, or a cradle's interface path each.
    std::vector<FlashDevice> slots;
    // --usb without --device: every cradle that appears is a slot of its own.
    bool anyCradle = false;
    int object = 0;  // kTargetHhu or kTargetCradle
    int kind = 0;    // kFirmwareApp or kFirmwareLoader
    int baud = 115200;
    std::optional<HandshakeWords> words;
    uint32_t replyTimeoutMs = 0;  // 0: each link's own
    std::shared_ptr<const LoadedImage> image;
    std::string imageName;  // as the records name it
    int count = 0;          // units to pass; 0: until stopped
    int retries = 1;        // further attempts on a unit still there
    int maxFailures = 0;    // failed units that stop the run; 0: none
    int slotFailures = 3;   // failures in a row that switch a slot off
    uint32_t pollMs = 100;  // how often presence is looked at
    std::string version;    // this program's, for the records
};

enum class SlotPhase { Waiting, Flashing, Remove, Off };

struct SlotView {
    std::string name;
    SlotPhase phase = SlotPhase::Waiting;
    int percent = 0;
    int unit = 0;  // the unit in it while flashing
};

struct Tally {
    int started = 0;  // units that had a job
    int passed = 0;
    int failed = 0;
    int running = 0;
    double firstStartSeconds = -1;  // on the platform's clock; -1: none yet
    double lastEndSeconds = -1;
    double unitSeconds = 0;  // sum of the units' durations
};

// What the station tells its front end: texts for people (prompts, advice,
// causes), each unit's record as it ends, and a moment to redraw.
struct StationOutput {
    std::function<void(const std::string&)> say = [](const std::string&) {};
    // Called on the station's thread as soon as the unit has ended, before
    // its slot takes another unit: it writes the records and forces them to
    // disk.
    std::function<void(const UnitRecord&)> unitEnded = [](const UnitRecord&) {};
    std::function<void()> tick = [] {};
};

class Station {
public:
    // `interrupts` counts the user's interrupt requests so far.
    Station(StationSettings settings, IPlatform& platform, IEnterSource* enter, std::function<int()> interrupts,
            StationOutput output);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Runs until the station stops; the exit status: 0 every unit passed,
    // 1 a unit failed, 3 nothing could start, 130 interrupted during writes.
    int Run();

    Tally GetTally() const;
    std::vector<SlotView> Slots() const;
    // The clock the tally's seconds are on.
    double NowSeconds() const;
    // Why the station stopped, for the summary ("" while it runs).
    std::string StopReason() const;

private:
    struct Slot;
    class SlotJob;
    class RemovalWatch;

    bool Present(const Slot& slot);
    bool ArrivalDriven(const Slot& slot) const;
    void FindNewCradles();
    void Update(Slot& slot, int presses);
    uint64_t ClockMs();
    bool StartAttempt(Slot& slot);
    void EndUnit(Slot& slot);
    void Prompt();
    bool MayStartMore() const;

    StationSettings m_settings;
    IPlatform& m_platform;
    IEnterSource* m_enter;
    std::function<int()> m_interrupts;
    StationOutput m_out;
    std::vector<std::unique_ptr<Slot>> m_slots;
    mutable std::mutex m_mutex;  // the tally and the slots' views
    Tally m_tally;
    std::string m_stopReason;
    int m_startFailures = 0;
    bool m_stopping = false;
    bool m_promptDue = true;
    uint64_t m_clockMs = 0;  // the platform's tick, without its wrap
    uint32_t m_lastTick = 0;
    RemovalWatch* m_removals = nullptr;  // while Run() runs
    // --usb without --device: at most this many sockets are served.
    static constexpr size_t kMaxSlots = 64;
};

// "42 %" style views of the slots, and the one-line tally that fits
// `columns`.
std::string TallyLine(const Tally& tally, int count, const std::vector<SlotView>& slots, double now, int columns);
std::string SummaryText(const Tally& tally);

}  // namespace vx::cli
