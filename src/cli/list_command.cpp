/*
 * Turns what the platform enumerates into three outputs: lines for people, a JSON object, or bare
 * names for a shell. Run picks one; with --identify it first asks the cradles and hands the
 * answers on as a map keyed by path, which both list functions look up while they enumerate the
 * cradles anew. Names from the system are handled to suit each output: passed through Shown for
 * people, escaped by the JSON library, or dropped when a shell might change them.
 */
#include "list_command.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "identify_command.h"
#include "upgrade/device_family.h"
#include "upgrade/link_kinds.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// Zero padded, so 0x0403 gives "0403". A uint16_t takes four digits at most, which with the ending
// zero fits the buffer.
std::string Hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

bool IsFtdi(const SerialPortInfo& p) {
    return p.usbVendorId == kFtdiVendorId;
}

// The cradles as the USB link lists them: those with all three of the
// cradle's identifiers.
std::vector<LinkDevice> Cradles(IPlatform& platform) {
    return LinkOf(LinkKind::Usb).listDevices(platform);
}

}  // namespace

// Names and descriptions come from the system's device database and the
// devices themselves: shown, never obeyed.
std::string ListForPeople(IPlatform& platform, bool adviseLatencyTimer, const CradleVersions* versions) {
    std::string out = "Serial ports:\n";
    const auto ports = platform.EnumerateSerialPorts();
    if (ports.empty()) out += "  (none)\n";
    bool ftdi = false;
    for (const auto& p : ports) {
        out += "  " + Shown(p.path);
        // One identifier that is not zero is enough to show the pair; both zero counts as having
        // none.
        if (p.usbVendorId || p.usbProductId) out += "  usb " + Hex4(p.usbVendorId) + ":" + Hex4(p.usbProductId);
        if (!p.description.empty()) out += "  " + Shown(p.description);
        if (IsFtdi(p)) {
            out += "  (FTDI adapter)";
            ftdi = true;
        }
        out += "\n";
    }
    // Kept out of the loop so that the advice comes once after the ports, however many FTDI
    // adapters there are.
    if (ftdi && adviseLatencyTimer) {
        out +=
            "  An FTDI adapter holds each reply up to its latency timer, 16 ms as it comes: set Latency Timer to "
            "1 ms (Device Manager, the port's Properties, Port Settings, Advanced) and a serial job at 460800 baud "
            "runs about 3 times as fast.\n";
    }
    out += "Cradles on USB:\n";
    int cradles = 0;
    for (const auto& c : Cradles(platform)) {
        ++cradles;
        // The three numbers are the constants by which the USB link picks cradles, not values read
        // from this one.
        out += "  " + Shown(c.path) + "  vendor " + Hex4(kCradleVendorId) + ", product " + Hex4(kCradleProductId) +
               ", release " + Hex4(kCradleVersionNumber);
        if (versions) {
            if (auto v = versions->find(c.path); v != versions->end()) {
                // `first` says how to read `second`: a BIOS version when true, else the reason
                // there is none. A cradle missing from the map gets neither.
                out += v->second.first ? ", BIOS " + v->second.second : " (" + v->second.second + ")";
            }
        }
        out += "\n";
    }
    if (cradles == 0) out += "  (none)\n";
    return out;
}

std::string ListAsJson(IPlatform& platform, const CradleVersions* versions) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& p : platform.EnumerateSerialPorts()) {
        nlohmann::json j = {{"name", p.name}, {"path", p.path}};
        if (p.usbVendorId || p.usbProductId) {
            j["usbVendor"] = Hex4(p.usbVendorId);
            j["usbProduct"] = Hex4(p.usbProductId);
        }
        if (IsFtdi(p)) j["adapter"] = "FTDI";
        if (!p.description.empty()) j["description"] = p.description;
        ports.push_back(j);
    }
    nlohmann::json cradles = nlohmann::json::array();
    for (const auto& c : Cradles(platform)) {
        nlohmann::json j = {{"path", c.path},
                            {"vendor", Hex4(kCradleVendorId)},
                            {"product", Hex4(kCradleProductId)},
                            {"release", Hex4(kCradleVersionNumber)}};
        if (versions) {
            if (auto v = versions->find(c.path); v != versions->end()) {
                // A script finds one key or the other, never both, so the key alone tells whether
                // the cradle was identified.
                j[v->second.first ? "biosVersion" : "identifyFailure"] = v->second.second;
            }
        }
        cradles.push_back(j);
    }
    const nlohmann::json all = {{"ports", ports}, {"cradles", cradles}};
    // Names may hold bytes that are not valid UTF-8. The replace handler puts U+FFFD for them,
    // where the default one would throw and lose the whole list.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string NamesForShell(IPlatform& platform, const std::string& kind) {
    // Words a shell takes as they are: nothing it would expand or split.
    auto plain = [](const std::string& name) {
        // A leading '-' would make the name look like an option to the command it is completed
        // into. "ttyUSB0" and "/dev/ttyUSB0" pass; a name with a space, '$' or a backslash does
        // not.
        return !name.empty() && name[0] != '-' && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '+' || c == '-' || c == '/' || c == ':';
        });
    };
    std::string out;
    if (kind == "ports") {
        for (const auto& p : platform.EnumerateSerialPorts()) {
            if (plain(p.name)) out += p.name + "\n";
        }
    } else if (kind == "cradles") {
        for (const auto& c : Cradles(platform)) {
            if (plain(c.path)) out += c.path + "\n";
        }
    }
    // A `kind` other than the two gives an empty string; the check in Define keeps such a value
    // from the command line.
    return out;
}

void ListCommand::Define(CLI::App& command) {
    command.add_flag("--json", m_json, "The list as JSON");
    command.add_flag("--identify", m_identify,
                     "Ask each cradle on USB for its BIOS version, as identify does (serial ports are not asked)");
    // The option is kept because Run asks it whether --names was given at all.
    m_namesOption = command
                        .add_option("--names", m_names,
                                    "Only the names, one a line: of the serial ports as --com takes them, or of "
                                    "the cradles on USB as --device takes them (for scripts and shell completion)")
                        ->check(CLI::IsMember({"ports", "cradles"}));
    command.footer(
        "Examples:\n"
        "  vxflash list\n"
        "  vxflash list --identify\n"
        "  vxflash list --json\n"
        "  vxflash list --names ports");
}

int ListCommand::Run(CommandContext& context) {
    // Needs Define to have run: until then the pointer is null.
    if (m_namesOption->count() > 0) {
        if (m_json) return context.Usage("--names and --json do not go together");
        if (m_identify) return context.Usage("--names and --identify do not go together");
        context.io.out(NamesForShell(context.platform, m_names));
        return kExitSuccess;
    }
    CradleVersions versions;
    if (m_identify) {
        std::vector<FlashDevice> cradles;
        for (const auto& c : Cradles(context.platform)) cradles.push_back({LinkKind::Usb, c.path});
        // The answers are matched to cradles by the device name, which is the path put in above,
        // so the list functions can find them by path.
        for (const Identified& f : IdentifyDevices(cradles, context.platform, context.io)) {
            const bool ok = f.status == kExitSuccess;
            versions[f.device.name] = {ok, ok ? f.version : f.failure};
        }
    }
    const CradleVersions* shown = m_identify ? &versions : nullptr;
    // A cradle that could not be identified shows its reason in the list; the exit status is
    // success all the same.
    context.io.out(m_json ? ListAsJson(context.platform, shown)
                          : ListForPeople(context.platform, kAdviseLatencyTimer, shown));
    return kExitSuccess;
}

}  // namespace vx::cli
