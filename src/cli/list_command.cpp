#include "list_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "identify_command.h"
#include "upgrade/device_family.h"
#include "upgrade/link_kinds.h"
#include "user_text.h"

namespace vx::cli {

namespace {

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
        if (p.usbVendorId || p.usbProductId) out += "  usb " + Hex4(p.usbVendorId) + ":" + Hex4(p.usbProductId);
        if (!p.description.empty()) out += "  " + Shown(p.description);
        if (IsFtdi(p)) {
            out += "  (FTDI adapter)";
            ftdi = true;
        }
        out += "\n";
    }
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
        out += "  " + Shown(c.path) + "  vendor " + Hex4(kCradleVendorId) + ", product " + Hex4(kCradleProductId) +
               ", release " + Hex4(kCradleVersionNumber);
        if (versions) {
            if (auto v = versions->find(c.path); v != versions->end()) {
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
                j[v->second.first ? "biosVersion" : "identifyFailure"] = v->second.second;
            }
        }
        cradles.push_back(j);
    }
    const nlohmann::json all = {{"ports", ports}, {"cradles", cradles}};
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void ListCommand::Define(CLI::App& command) {
    command.add_flag("--json", m_json, "The list as JSON");
    command.add_flag("--identify", m_identify,
                     "Ask each cradle on USB for its BIOS version, as identify does (serial ports are not asked)");
}

int ListCommand::Run(CommandContext& context) {
    CradleVersions versions;
    if (m_identify) {
        std::vector<FlashDevice> cradles;
        for (const auto& c : Cradles(context.platform)) cradles.push_back({LinkKind::Usb, c.path});
        for (const Identified& f : IdentifyDevices(cradles, context.platform, context.io)) {
            const bool ok = f.status == kExitSuccess;
            versions[f.device.name] = {ok, ok ? f.version : f.failure};
        }
    }
    const CradleVersions* shown = m_identify ? &versions : nullptr;
    context.io.out(m_json ? ListAsJson(context.platform, shown)
                          : ListForPeople(context.platform, kAdviseLatencyTimer, shown));
    return kExitSuccess;
}

}  // namespace vx::cli
