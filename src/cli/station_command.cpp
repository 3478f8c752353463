/*
 * Turns one command line into a StationSettings, checks it before any unit is flashed, and hands
 * control to a Station until that stops. Define binds the options to members; Run then goes
 * through m_jobs.Prepare, Slots and Numbers, opens the report, loads and checks the image, and
 * either tries the slots in a dry run or runs the Station. Mistakes in slots and numbers therefore
 * end the command before the report is opened. The Station talks back through the callbacks of a
 * StationOutput, which share Run's locals: the log, the report and the tally line on the terminal.
 */
#include "station_command.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "device_options.h"
#include "engine/firmware_file.h"
#include "image_check.h"
#include "link_texts.h"
#include "log_file.h"
#include "unit_record.h"
#include "upgrade/vx7k30_upgrade_util.h"
#include "user_text.h"

#ifndef VX_VERSION
#define VX_VERSION "0"
#endif

namespace vx::cli {

namespace {

// Borrowed, not owned: the source must stay alive for as long as a Run that picked it up is using
// it.
std::atomic<IEnterSource*> g_enterSource{nullptr};

// Enter presses read from standard input by a thread of their own; it ends
// with the program (a read of a terminal cannot be taken back).
class StdinEnter final : public IEnterSource {
public:
    // The thread holds its own reference to the counter, not to this object. Being detached, it
    // can still be blocked in getline after the object is gone, and a captured `this` would then
    // dangle.
    StdinEnter() : m_presses(std::make_shared<std::atomic<int>>(0)) {
        std::thread([presses = m_presses] {
            std::string line;
            while (std::getline(std::cin, line)) presses->fetch_add(1);
        }).detach();
    }
    // Reading and zeroing are one atomic step, so a press that arrives in between is kept for the
    // next call. Several presses since the last call come back as one number.
    int TakePresses() override { return m_presses->exchange(0); }

private:
    std::shared_ptr<std::atomic<int>> m_presses;
};

// A whole number from `low` to `high`, nothing else.
bool ParseCount(const std::string& text, int low, int high, int& value) {
    // Nine digits at most keep the value within a 32-bit long (999999999 is below 2147483647), so
    // strtol cannot overflow. The limit is on length, so leading zeros count: "007" gives 7, but
    // ten characters are refused whatever their value.
    if (text.empty() || text.size() > 9) return false;
    // strtol alone would skip leading blanks, take a sign and stop quietly at the first other
    // character, so "5x" would pass as 5.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // `value` is written only on success; after a failure the caller's default is still in it.
    if (v < low || v > high) return false;
    value = static_cast<int>(v);
    return true;
}

// Accepts digits with at most one point, so "2.5", ".5" and "5." pass, while "." has no digit and
// fails. Signs, exponents, hexadecimal forms, "inf" and "nan", all of which strtod would take, are
// stopped by the character loop. The range is left to the caller.
bool ParseSeconds(const std::string& text, double& seconds) {
    size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1) return false;
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // strtod follows the locale's decimal point; where that is a comma it stops at the "." of
    // "2.5", and this comparison refuses the text instead of returning 2.
    return end == text.c_str() + text.size() && !std::isnan(seconds);
}


// Both separators count on every platform: "fw\app.bin" and "fw/app.bin" give "app.bin". A path
// without a separator comes back unchanged.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Run loads the pointer once, just before it builds its Station, so a change made later takes
// effect with the next Run.
void StationCommand::SetEnterSource(IEnterSource* source) {
    g_enterSource.store(source);
}

// The options write into members of this object, so it has to outlive the parsing. Counts and
// seconds are taken as text, which lets Numbers apply its own strict syntax and quote the user's
// exact words in the error.
void StationCommand::Define(CLI::App& station) {
    AddPortOption(station, m_ports, "A slot: the serial port of a cradle; repeat for several");
    station.add_flag("--usb", m_usb, "Cradles on USB: every cradle that appears, or those of --device");
    AddDeviceOption(station, m_devices,
                    "With --usb: a slot, a cradle's /dev/hidrawN node or USB interface path as 'list' prints it; "
                    "repeat for several");
    // The option pointer is kept because m_baud holds 115200 whether or not --baud was given; only
    // count() tells Slots the difference.
    m_baudOption = AddBaudOption(station, m_baud, "Line speed of the transfer (--com; default 115200)");
    m_jobs.Define(station);
    m_countOption =
        station.add_option("--count", m_countText, "Stop after N units passed (default: until Ctrl-C)")->type_name("N");
    m_retriesOption = station
                          .add_option("--retries", m_retriesText,
                                      "Run a failed job again on the same unit up to R times while it is there "
                                      "(default 1)")
                          ->type_name("R");
    m_maxFailuresOption =
        station.add_option("--max-failures", m_maxFailuresText, "Stop after N failed units")->type_name("N");
    m_slotFailuresOption = station
                               .add_option("--slot-failures", m_slotFailuresText,
                                           "Switch a slot off after K failures in a row (default 3)")
                               ->type_name("K");
    m_reportOption = station
                         .add_option("--report", m_reportPath,
                                     "Append one CSV row per unit to FILE (header once), forced to disk as each "
                                     "unit ends")
                         ->type_name("FILE.csv");
    m_timeoutOption = station
                          .add_option("--reply-timeout", m_timeoutText,
                                      "Seconds to wait for a reply before giving up, from 0.1 to 3600 (default 30 "
                                      "with --com, 60 with --usb)")
                          ->type_name("SECONDS");
    m_wordsOption = station
                        .add_option("--handshake-words", m_wordsText,
                                    "Six hexadecimal handshake words, set 1 then set 2 (default: the user's settings "
                                    "file, else the built-in values)")
                        ->type_name("W1,...,W6");
    m_expectOption = station
                         .add_option("--expect-sha256", m_expectSha256,
                                     "Refuse (exit 3) before any port is opened unless the image's SHA-256 is HEX "
                                     "(64 hexadecimal digits)")
                         ->type_name("HEX");
    station.add_flag("--dry-run", m_dryRun,
                     "Check the image, every slot, the handshake words and the files, send nothing, and say what "
                     "would be done");
    station.add_option("IMAGE", m_image, "Firmware image file")->type_name("FILE")->required();
    station.footer(
        "Examples:\n"
        "  vxflash station --usb --target cradle --count 50 --report line1.csv app.bin\n"
        "  vxflash station --com ttyUSB0 --com ttyUSB1 --count 20 app.bin\n"
        "A cradle on USB (--target cradle) is flashed as it is plugged in, and again only after it was removed;\n"
        "other jobs start when Enter is pressed, in every idle slot. The first Ctrl-C starts no new unit and lets\n"
        "the running writes finish; a second interrupts them.\n\n"
        "Exit status: 0 when every unit passed, 1 when a unit failed, 2 for a usage error, 3 when nothing could "
        "start (the image, every slot unusable), 130 when interrupted during a write.");
}

// Fills settings.slots and settings.anyCradle from the port and device options. A returned value
// is the exit status to end with; nullopt means go on, and Numbers follows the same convention.
std::optional<int> StationCommand::Slots(CommandContext& context, StationSettings& settings) const {
    IPlatform& platform = context.platform;
    if (m_usb) {
        if (!m_ports.empty()) return context.Usage("--usb and --com do not go together");
        if (m_baudOption->count() > 0) return context.Usage("--baud applies to --com only");
        // With --usb alone the slot list stays empty and this flag takes its place, so code that
        // walks settings.slots has to consider it too.
        settings.anyCradle = m_devices.empty();
        for (const auto& d : m_devices) {
            if (d.empty()) return context.Usage("--device: empty path");
            settings.slots.push_back({LinkKind::Usb, d});
        }
    } else {
        if (!m_devices.empty()) return context.Usage("--device needs --usb");
        if (m_ports.empty()) return context.Usage("station: name each slot's port with --com PORT, or use --usb");
        for (const auto& p : m_ports) {
            if (p.empty()) return context.Usage("--com: empty port name");
            if (const std::string wrong = PortNameMistake(p, platform); !wrong.empty()) return context.Usage(wrong);
            settings.slots.push_back(
                {LinkKind::Com, p, platform.IsPacedLine(LinkOf(LinkKind::Com).devicePath(platform, p))});
        }
    }
    const auto& slots = settings.slots;
    std::vector<std::string> identities;
    // Asked once per slot and kept at the same index as `slots`, so the pairwise comparison below
    // does not query the platform again.
    for (const auto& s : slots) identities.push_back(DeviceIdentity(s, platform));
    for (size_t i = 0; i < slots.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (slots[i].name == slots[j].name) return context.Usage("the same slot twice: " + Quoted(slots[i].name));
            // Catches one device given under two different names. An empty identity matches
            // nothing, otherwise two slots whose identity is empty would be taken for the same
            // device.
            if (!identities[i].empty() && identities[i] == identities[j]) {
                return context.Usage(Quoted(slots[j].name) + " and " + Quoted(slots[i].name) + " are the same " +
                                     TextsOf(slots[i].link).deviceWord);
            }
        }
    }
    return std::nullopt;
}

std::optional<int> StationCommand::Numbers(CommandContext& context, StationSettings& settings) const {
    struct Number {
        CLI::Option* option;
        const std::string& text;
        const char* name;
        int low, high;
        int* value;
    };
    // Each row points straight at its field in `settings`, so a new numeric option needs only a
    // row here. Limits are inclusive: --retries takes 0, the others start at 1.
    const Number numbers[] = {
        {m_countOption, m_countText, "--count", 1, 1000000, &settings.count},
        {m_retriesOption, m_retriesText, "--retries", 0, 10, &settings.retries},
        {m_maxFailuresOption, m_maxFailuresText, "--max-failures", 1, 1000000, &settings.maxFailures},
        {m_slotFailuresOption, m_slotFailuresText, "--slot-failures", 1, 1000, &settings.slotFailures},
    };
    for (const auto& n : numbers) {
        // An option that was not given leaves the default in StationSettings alone. One given with
        // an empty text has a count above 0 and is refused by ParseCount.
        if (n.option->count() == 0) continue;
        if (!ParseCount(n.text, n.low, n.high, *n.value)) {
            return context.Usage(std::string(n.name) + ": must be a whole number from " + std::to_string(n.low) +
                                 " to " + std::to_string(n.high) + ": " + Quoted(n.text));
        }
    }
    double replyTimeout = 0;
    if (m_timeoutOption->count() > 0) {
        // A very long run of digits can make strtod return infinity, which passes ParseSeconds and
        // is stopped by the upper limit here.
        if (!ParseSeconds(m_timeoutText, replyTimeout) || !(replyTimeout >= 0.1 && replyTimeout <= 3600.0)) {
            return context.Usage("--reply-timeout: must be from 0.1 to 3600 seconds: " + Quoted(m_timeoutText));
        }
    }
    // Stays 0 when the option is absent, which no accepted value can produce: 0.1 s becomes 100
    // and 3600 s becomes 3600000. Rounding keeps a product that lands just below a whole number
    // from losing a millisecond.
    settings.replyTimeoutMs = static_cast<uint32_t>(std::lround(replyTimeout * 1000.0));
    return std::nullopt;
}

int StationCommand::Run(CommandContext& context) {
    Io& io = context.io;
    IPlatform& platform = context.platform;
    if (m_image.empty()) return context.Usage("IMAGE: empty path");
    if (m_jobs.Verbose()) {
        return context.Usage("station: -v/--verbose traces one job: run 'vxflash flash -v' on the unit to look at");
    }
    // Has to succeed before Object, Kind, Words and Output are read from m_jobs further down.
    if (const auto end = m_jobs.Prepare(context, m_wordsOption, m_wordsText, {m_image, platform.SelfExecutablePath()}))
        return *end;
    StationSettings settings;
    if (const auto end = Slots(context, settings)) return *end;
    if (const auto end = Numbers(context, settings)) return *end;
    settings.object = m_jobs.Object();
    settings.kind = m_jobs.Kind();
    settings.baud = m_baud;
    settings.words = m_jobs.Words();
    settings.version = VX_VERSION;
    const OutputMode output = m_jobs.Output();
    const bool people = output == OutputMode::Texts;

    // The report is no image, no FIFO, no folder: looked at before anything
    // is opened or read.
    CsvReport report;
    if (m_reportOption->count() > 0) {
        if (m_reportPath.empty()) return context.Usage("--report: empty path");
        // SameFile finds the image under another spelling or a link but needs both files to exist;
        // the plain comparison covers equal paths when they do not. Without this check, rows would
        // be appended to the firmware itself.
        if (SameFile(m_reportPath, m_image) || m_reportPath == m_image) {
            return context.Usage("--report: " + Quoted(m_reportPath) + " is the image");
        }
        std::string error;
        if (!report.Open(m_reportPath, error)) {
            return context.WithRecordChecked(context.EndEarly(
                kExitCannotStart, "--report: " + Visible(m_reportPath) + ": " + error, "report_not_opened"));
        }
    }

    // The image, read once: every unit gets exactly these bytes.
    ImageOpenFailure why;
    settings.image = LoadImage(m_image, &platform, why);
    // Two cases share one exit: no image, explained by `why`, and an image that opened but holds
    // no bytes, for which `why` has nothing to say.
    if (!settings.image || settings.image->bytes.empty()) {
        const std::string cause =
            settings.image ? std::string("the firmware image is empty") : DescribeImageOpenFailure(why);
        return context.WithRecordChecked(
            context.EndEarly(kExitCannotStart, Visible(m_image) + ": " + cause, JobStepId(JobStep::ImageNotOpened)));
    }
    ImageCheckRequest check;
    if (m_expectOption->count() > 0) {
        const auto hex = ParseSha256Hex(m_expectSha256);
        if (!hex) return context.Usage("--expect-sha256: needs 64 hexadecimal digits: " + Quoted(m_expectSha256));
        check.expectSha256 = *hex;
    }
    // Runs with or without --expect-sha256; a status other than 0 is used directly as the exit
    // status.
    if (const ImageCheckResult checked = CheckImage(*settings.image, check); checked.status != 0) {
        return context.WithRecordChecked(context.EndEarly(checked.status, checked.cause, checked.step));
    }
    settings.imageName = BaseName(m_image);
    if (people || output == OutputMode::Quiet) {
        io.err("vxflash: image " + Visible(settings.imageName) + ", " + std::to_string(settings.image->bytes.size()) +
               " bytes, SHA-256 " + settings.image->Sha256Hex() + "\n");
    }

    if (m_dryRun) {
        // Nothing is sent: each slot is opened and closed.
        int problems = 0;
        for (const auto& s : settings.slots) {
            OpenFailure failure;
            const std::string path = LinkOf(s.link).devicePath(platform, s.name);
            // The handle belongs to this pass of the loop, so each device is closed again before
            // the next is tried.
            auto device =
                s.link == LinkKind::Usb ? platform.OpenHidDevice(path, &failure) : platform.OpenDevice(path, &failure);
            if (!device) {
                ++problems;
                io.err("vxflash: " + Shown(s.name) + ": " + DescribeOpenError(failure.kind) + "\n");
            } else {
                io.err("vxflash: " + Shown(s.name) + ": can be opened\n");
            }
        }
        io.err(std::string("vxflash: would flash ") +
               (settings.object == kTargetCradle ? "cradles" : "handheld units") +
               (settings.anyCradle ? " on every cradle that appears"
                                   : " in " + std::to_string(settings.slots.size()) + " slots") +
               (settings.count ? ", " + std::to_string(settings.count) + " units" : std::string()) + "\n");
        // One slot that cannot be opened is enough for the failing status. With anyCradle there
        // are no slots to try, so the result is success.
        return context.WithRecordChecked(problems ? kExitCannotStart : kExitSuccess);
    }

    LogFile* log = context.Record();
    StationOutput out;
    // The live tally on a terminal, redrawn in place; texts above it.
    std::string drawn;
    // Call before printing anything else, or the text lands on the tally line. Emptying `drawn`
    // also makes the next tick draw again even if the tally has not changed.
    auto clearLine = [&] {
        if (!drawn.empty() && io.cursor) io.err("\r\x1b[K");
        drawn.clear();
    };
    out.say = [&](const std::string& text) {
        clearLine();
        if (output != OutputMode::Json) io.err("vxflash: " + text + "\n");
    };
    // The log and the report are written before the screen, so an operator who reads "passed" and
    // removes the unit has had its record attempted first. Standard output carries only the JSON
    // lines; texts go to the error stream.
    out.unitEnded = [&](const UnitRecord& r) {
        const std::string json = JsonUnit(r);
        if (log) {
            log->Write(json);
            log->Sync();
        }
        if (report.IsOpen()) report.Append(r);
        if (output == OutputMode::Json) io.out(json);
        if (people) {
            clearLine();
            io.err("vxflash: unit " + std::to_string(r.unit) + " on " + r.slot + ": " +
                   (r.passed ? std::string(r.confirmed ? "passed (verified)" : "passed (acknowledged)")
                             : "failed: " + r.cause) +
                   (r.attempts > 1 ? " after " + std::to_string(r.attempts) + " attempts" : std::string()) + "\n");
        }
    };
    IEnterSource* enter = g_enterSource.load();
    std::unique_ptr<StdinEnter> stdinEnter;
    // Only cradles flashed over USB start by themselves. For them no reading thread is made,
    // standard input is left alone, and `enter` may stay null.
    const bool needsEnter = settings.object != kTargetCradle || !m_usb;
    if (!enter && needsEnter) {
        stdinEnter = std::make_unique<StdinEnter>();
        enter = stdinEnter.get();
    }
    // The first request lets running writes finish, a second stops them.
    auto countInterrupts = [&] {
        // Without a counter the yes/no flag yields at most 1, so that path can ask for a gentle
        // stop but not for the second stage.
        if (io.interruptCount) return io.interruptCount();
        return io.interrupted() ? 1 : 0;
    };
    // Breaks a circle: the tick callback needs the Station, whose constructor needs the callbacks.
    // It stays null until the Station exists, and tick does nothing before then.
    Station* current = nullptr;
    double lastDraw = -1;
    out.tick = [&] {
        if (!people || !io.progress || !current) return;
        const double now = current->NowSeconds();
        // Without cursor control each tally is a new line, so they come at least 10 seconds apart:
        // after one at 3 s, a tick at 12 s is skipped and one at 13 s prints. The negative start
        // value lets the first through at once.
        if (!io.cursor && lastDraw >= 0 && now - lastDraw < 10) return;
        lastDraw = now;
        const std::string line =
            TallyLine(current->GetTally(), settings.count, current->Slots(), now, io.columns ? io.columns() : 80);
        if (line == drawn) return;
        if (io.cursor) {
            io.err("\r\x1b[K" + line);
            drawn = line;
        } else {
            io.err(line + "\n");
        }
    };
    // Declared after everything its callbacks capture, and after stdinEnter, so it is destroyed
    // before them.
    Station station(settings, platform, enter, countInterrupts, out);
    current = &station;
    const int status = station.Run();
    clearLine();
    if (output != OutputMode::Json) {
        const std::string reason = station.StopReason();
        io.err("vxflash: stopped" + (reason.empty() ? std::string() : " (" + reason + ")") + ": " +
               SummaryText(station.GetTally()));
        if (report.IsOpen()) io.err("vxflash: the report is in " + Visible(m_reportPath) + "\n");
    }
    // Stands outside the JSON test above so that a broken report is told in every output mode.
    // Append stops silently after its first failure, and the exit status stays that of the run.
    if (report.IsOpen() && !report.WriteError().empty()) {
        io.err("vxflash: --report: " + Visible(m_reportPath) + ": the report is incomplete: " + report.WriteError() +
               "\n");
    }
    return context.WithRecordChecked(status);
}

}  // namespace vx::cli
