/*
 * Asks cradles for their BIOS version by running one upgrader job per device with the identify
 * flag set, then turns the ends into text lines, JSON objects and one exit status. Run checks the
 * options and builds the device list; IdentifyDevices starts all the jobs, pumps the device
 * manager until they have ended or the user interrupts, and only then reads the answers. Each job
 * reports through a Query, whose atomic flags carry the end of the job to the waiting loop.
 * Devices, queries and results share one index, so results come out in the order the devices were
 * given.
 */
#include "identify_command.h"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "device_options.h"
#include "failure_advice.h"
#include "link_texts.h"
#include "transport/device_manager.h"
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"
#include "user_text.h"

namespace vx::cli {

const char kIdentifyLimits[] =
    "identify sends the cradle its version query and nothing else: \"0\" at 9600 baud over a serial port (the\n"
    "answer is awaited up to about 6 seconds), the report-size probe \"0\" over USB (up to 2 seconds). The\n"
    "cradle does not enter upgrade mode and the line stays at 9600 baud; a cradle identified can be flashed\n"
    "at once. It shows the cradle's BIOS version only: the version of the cradle's application and that of\n"
    "the handheld unit are reported by the devices only after upgrade mode has been entered, so identify\n"
    "does not ask for them (flash shows them as its job goes).\n";

namespace {

// One query's upgrader and how it ended.
class Query final : public CZRUpgradeCallback {
public:
    explicit Query(IPlatform& platform) : upgrader(&platform) {}
    void OnUpgradeMessage(std::string) override {}
    void OnUpgradeProgress(int) override {}
    void OnUpgradeComplete(int result) override {
        // The result is stored before the done flag, so whoever sees Done() return true also reads
        // the final result. In the other order the waiting loop could take the initial 0 for a
        // failure.
        m_result.store(result);
        m_done.store(true);
    }
    bool Done() const { return m_done.load(); }
    int Result() const { return m_result.load(); }

private:
    std::atomic<bool> m_done{false};
    std::atomic<int> m_result{0};

public:
    // Last: it goes first, collecting its worker before the flags go.
    CVX7K30UpgradeUtil upgrader;
};

// The worst end counts: interrupted, then a cradle that did not answer,
// then one that could not be opened.
int Rank(int status) {
    // The exit codes do not sort by gravity: a cradle that could not be opened ends with 3 and one
    // that did not answer with 1, yet the second weighs more. The ranks serve for comparing only
    // and are never returned.
    switch (status) {
        case kExitInterrupted:
            return 3;
        case kExitJobFailed:
            return 2;
        case kExitCannotStart:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

std::vector<Identified> IdentifyDevices(const std::vector<FlashDevice>& devices, IPlatform& platform, Io& io) {
    std::vector<Identified> found(devices.size());
    std::vector<std::unique_ptr<Query>> queries;
    for (size_t i = 0; i < devices.size(); ++i) {
        Identified& f = found[i];
        f.device = devices[i];
        f.label = Shown(DeviceLabel(devices[i]));
        // Held by pointer because the upgrader is given the query's address as its callback; the
        // object must stay where it is while the vector grows.
        auto query = std::make_unique<Query>(platform);
        JobRequest request;
        request.target = kTargetCradle;
        request.kind = kFirmwareLoader;
        request.identify = true;
        request.link = devices[i].link;
        request.device = devices[i].name;
        // When the job does not start, everything worth reporting is read from the upgrader first,
        // since the reset below destroys it. A recorded open failure of the port gives the more
        // precise text; without one the upgrader's own step is used.
        if (!query->upgrader.StartJob(request, query.get())) {
            f.status = kExitCannotStart;
            f.step = JobStepId(query->upgrader.GetFailureCode());
            const OpenFailure failure = query->upgrader.PortOf(devices[i].link).GetLastOpenFailure();
            const std::string path = LinkOf(devices[i].link).devicePath(platform, devices[i].name);
            f.failure = failure.kind != OpenError::None ? PortFailureText(devices[i], path, failure, platform)
                                                        : query->upgrader.GetFailureStep();
            query.reset();
        }
        // A failed start pushes a null pointer, which keeps queries[i] in step with devices[i];
        // the loops below have to skip it.
        queries.push_back(std::move(query));
    }
    // Each query ends within its window; the user may end them sooner.
    bool interrupted = false;
    // All queries run side by side, so the wait lasts about as long as the slowest one, not their
    // sum. If no job started, the loop pumps once and leaves.
    for (;;) {
        GetDeviceManager().PumpMessages(50);
        bool running = false;
        for (const auto& q : queries) running = running || (q && !q->Done());
        if (!running) break;
        // Looked at after the done flags, so an interrupt that comes when every query has ended
        // changes nothing.
        if (io.interrupted()) {
            interrupted = true;
            for (const auto& q : queries) {
                if (q && !q->Done()) q->upgrader.CancelJob();
            }
            break;
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        Query* q = queries[i].get();
        if (!q) continue;
        Identified& f = found[i];
        // A query that had already ended when the user interrupted keeps its own result; only
        // those still open are marked as interrupted.
        if (!q->Done() && interrupted) {
            f.status = kExitInterrupted;
            f.step = JobStepId(JobStep::Interrupted);
            f.failure = "interrupted";
            continue;
        }
        f.version = q->upgrader.GetIdentifiedVersion();
        // 1 is the upgrader's result for success; the status then stays at its initial 0.
        if (q->Result() == 1) continue;
        f.status = kExitJobFailed;
        f.step = JobStepId(q->upgrader.GetFailureCode());
        f.failure = q->upgrader.GetFailureStep();
    }
    queries.clear();  // each upgrader collects its worker
    return found;
}

std::string IdentifiedLine(const Identified& f) {
    if (f.status == kExitSuccess) return f.label + ": " + family_text::kCradleBios + f.version + "\n";
    return f.label + ": " + f.failure + "\n";
}

std::string IdentifiedJson(const Identified& f) {
    nlohmann::json j = {{"type", "identify"},
                        {"device", f.label},
                        {"link", LinkOf(f.device.link).name},
                        {"success", f.status == kExitSuccess},
                        {"exit", f.status}};
    // The version is given only on success, and failure and step only when they hold text, so a
    // script should test "success" before reading them.
    if (f.status == kExitSuccess) j["biosVersion"] = f.version;
    if (!f.failure.empty()) j["failure"] = f.failure;
    if (!f.step.empty()) j["step"] = f.step;
    // Indent -1 keeps the object on one line. Bytes that are not valid UTF-8, which a device name
    // may hold, are replaced; the default handler would throw on them.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void IdentifyCommand::Define(CLI::App& command) {
    AddPortOption(command, m_ports, "Serial port of a cradle (ttyUSB0, /dev/ttyS1, ...); repeat for several");
    command.add_flag("--usb", m_usb, "Ask the cradle over USB");
    AddDeviceOption(command, m_devices,
                    "With --usb: the cradle's /dev/hidrawN node or USB interface path (default: the first cradle "
                    "found); repeat for several");
    command.add_flag("--json", m_json, "One JSON object per cradle on standard output");
    command.footer(std::string(kIdentifyLimits) +
                   "\nExamples:\n  vxflash identify --com ttyUSB0\n  vxflash identify --usb --json\n"
                   "  vxflash list --identify\n\n"
                   "Exit status: 0 every cradle answered; 1 one did not answer; 2 usage error; 3 a port or cradle\n"
                   "could not be opened; 130 interrupted.");
}

int IdentifyCommand::Run(CommandContext& context) {
    // Set before the first check, so that it is in place when a usage error ends the command
    // early.
    context.jsonResult = m_json;
    std::vector<FlashDevice> devices;
    if (m_usb) {
        if (!m_ports.empty()) return context.Usage("--usb and --com do not go together");
        // An empty name asks for the first cradle found, so --usb alone still gives a list of one
        // device.
        if (m_devices.empty()) devices.push_back({LinkKind::Usb, ""});
        for (const auto& d : m_devices) {
            if (d.empty()) return context.Usage("--device: empty path");
            devices.push_back({LinkKind::Usb, d});
        }
    } else {
        if (!m_devices.empty()) return context.Usage("--device needs --usb");
        if (m_ports.empty()) return context.Usage("identify: name the cradle's port with --com PORT, or use --usb");
        for (const auto& p : m_ports) {
            if (p.empty()) return context.Usage("--com: empty port name");
            if (const std::string wrong = PortNameMistake(p, context.platform); !wrong.empty()) {
                return context.Usage(wrong);
            }
            // Compared with the ports accepted so far: in --com A --com B --com A the third is
            // refused, before any port is opened.
            for (const auto& d : devices) {
                if (d.name == p) return context.Usage("the same device twice: " + Quoted(p));
            }
            devices.push_back({LinkKind::Com, p});
        }
    }
    int status = kExitSuccess;
    // Printing starts when all queries are over. In JSON mode failures go to standard output too,
    // so a script gets one object per device; for people they go to standard error.
    for (const Identified& f : IdentifyDevices(devices, context.platform, context.io)) {
        if (m_json) {
            context.io.out(IdentifiedJson(f));
        } else if (f.status == kExitSuccess) {
            context.io.out(IdentifiedLine(f));
        } else {
            context.io.err("vxflash: " + IdentifiedLine(f));
        }
        // The worst end decides: devices that end with 3, 0 and 1 have ranks 1, 0 and 2, so the
        // command returns 1.
        if (Rank(f.status) > Rank(status)) status = f.status;
    }
    return status;
}

}  // namespace vx::cli
