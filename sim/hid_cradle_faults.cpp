/*
 * Turns one text of the USB cradle's fault grammar into a change of the options. The first '=' and
 * ':' decide whether it is a setting or a fault; a setting is matched by name and value, while a
 * fault first has its step parsed into a point and is then matched by kind. Each match stores its
 * value and returns at once, so whatever falls through to the end of its half is reported as
 * unknown. Calls add up on the same options object, which lets several faults be combined.
 */
#include "sim/hid_cradle_faults.h"

#include <cstdint>
#include <vector>

#include "sim/fault_text.h"

namespace vx::sim {

namespace {

// The help text spells these names out by hand, so a new step has to be added in both places.
constexpr StepName<HidStep> kStepNames[] = {
    {HidStep::CradleVersion, "cradle-version"},
    {HidStep::HhuVersion, "hhu-version"},
    {HidStep::Ready, "ready"},
    {HidStep::Begin, "begin"},
    {HidStep::Length, "length"},
    {HidStep::Data, "data"},
    {HidStep::Final, "final"},
};

// Delays, in milliseconds: an hour at most.
constexpr uint64_t kMaxMs = 3600000;

// A number of the grammar (decimal, or 0x and hexadecimal), at most `max`.
bool Number(const std::string& text, uint64_t max, uint64_t& value) {
    // Callers need no distinction between a malformed number and one that is too large; both
    // refuse the text.
    return ParseFaultNumber(text, max, value) == NumberCheck::Ok;
}

// "data" or "data#3".
bool ParsePoint(const std::string& text, HidPoint& point) {
    const size_t hash = text.find('#');
    uint64_t n = 0;
    // Without '#' the number stays 0, which stands for every occurrence. An explicit "data#0" is
    // therefore refused, as is "data#", while "data#3" gives the point {Data, 3}.
    if (hash != std::string::npos && (!Number(text.substr(hash + 1), 1000000, n) || n == 0)) return false;
    // When there is no '#', `hash` is npos and substr takes the whole text.
    if (!FindStep(kStepNames, text.substr(0, hash), point.first)) return false;
    point.second = static_cast<int>(n);
    return true;
}

}  // namespace

const char* HidFaultHelp() {
    return "Settings: report-size=34|65, refuse-other-sizes, job=hhu|cradle (what \"1\" starts),\n"
           "  reply-delay=MS, final-delay=MS, leave-delay=MS, restart=MS, no-return, new-node=PATH.\n"
           "Faults at a STEP (cradle-version, hhu-version, ready, begin, length, data, final),\n"
           "  every time or only its N-th time with STEP#N:\n"
           "  silent:STEP  reply:STEP=BYTES  before:STEP=BYTES  delay:STEP=MS  version-length:STEP=N\n"
           "  remove:STEP  bounce:STEP  bad-id:STEP  short:STEP  empty:STEP  wedge:STEP  twice:STEP\n"
           "  again:STEP=MS (the answer goes out once more, MS later)\n"
           "  lose:data (that data report, or with 65-byte reports that block, never arrives)\n"
           "A \"2\" or \"6\" in answer to data (reply:data=6) starts the cradle's reception over.\n"
           "BYTES: characters and 0x.. bytes joined by '+' (\"8\", \"0x87\", \"7+0x00\"), or none.\n";
}

bool ParseHidFault(const std::string& text, HidSimOptions& o, std::string& error) {
    // Whichever separator comes first decides. "new-node=a:b" has '=' before ':' and is a setting
    // whose value may hold colons; "reply:begin=8" has ':' first and is a fault.
    const size_t eq = text.find('=');
    const size_t colon = text.find(':');
    uint64_t n = 0;
    // Settings: NAME or NAME=VALUE.
    if (colon == std::string::npos || (eq != std::string::npos && eq < colon)) {
        const std::string name = text.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
        // The value is checked within the condition, so a known name with a bad value, such as
        // "report-size=40", also ends at the error below.
        if (name == "report-size" && Number(value, 65, n) && (n == 34 || n == 65)) {
            o.reportSize = static_cast<int>(n);
            return true;
        }
        // A switch takes no value: "refuse-other-sizes=1" is refused.
        if (name == "refuse-other-sizes" && eq == std::string::npos) {
            o.refuseOtherSizes = true;
            return true;
        }
        if (name == "job" && (value == "hhu" || value == "cradle")) {
            o.oneStarts = value == "hhu" ? HidJob::Hhu : HidJob::Cradle;
            return true;
        }
        if (name == "no-return" && eq == std::string::npos) {
            o.returns = false;
            return true;
        }
        if (name == "new-node" && !value.empty()) {
            o.returnNode = value;
            return true;
        }
        // The name picks the field to fill, so one range check serves all four delays. An unknown
        // name leaves the pointer null, and the test below stops there.
        uint32_t* ms = name == "reply-delay"   ? &o.replyDelayMs
                       : name == "final-delay" ? &o.finalDelayMs
                       : name == "leave-delay" ? &o.leaveDelayMs
                       : name == "restart"     ? &o.restartMs
                                               : nullptr;
        if (ms && Number(value, kMaxMs, n)) {
            *ms = static_cast<uint32_t>(n);
            return true;
        }
        error = "unknown setting: " + text;
        return false;
    }
    // Faults: KIND:STEP[#N][=VALUE].
    const std::string kind = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    const size_t valueAt = rest.find('=');
    const std::string value = valueAt == std::string::npos ? "" : rest.substr(valueAt + 1);
    HidPoint point;
    // The step ends at the first '='; later ones belong to the value, so "reply:data==" answers
    // with the character '='.
    if (!ParsePoint(rest.substr(0, valueAt), point)) {
        error = "unknown step in: " + text;
        return false;
    }
    const bool hasValue = valueAt != std::string::npos;
    std::vector<uint8_t> bytes;
    if (kind == "silent" && !hasValue) {
        // An empty replacement means silence, the same entry that "reply:STEP=none" makes.
        o.replace[point] = {};
        return true;
    }
    if ((kind == "reply" || kind == "before") && hasValue && ParseFaultBytes(value, bytes)) {
        if (kind == "reply") {
            // A second reply for the same point overwrites the first, whereas "before" texts pile
            // up and are sent in the order given.
            o.replace[point] = bytes;
        } else if (!bytes.empty()) {
            o.before[point].push_back(bytes);
        } else {
            error = "nothing to send in: " + text;
            return false;
        }
        return true;
    }
    // Without '=' the value is empty, which is no number, so a missing delay is refused here too.
    if (kind == "delay" && Number(value, kMaxMs, n)) {
        o.delayMs[point] = static_cast<uint32_t>(n);
        return true;
    }
    if (kind == "again" && Number(value, kMaxMs, n)) {
        o.again[point] = static_cast<uint32_t>(n);
        return true;
    }
    // The limit is 255 because the value replaces a single length byte.
    if (kind == "version-length" && Number(value, 255, n)) {
        o.versionLength[point] = static_cast<int>(n);
        return true;
    }
    // These kinds carry no value; being in the set is the whole fault.
    std::set<HidPoint>* set = kind == "remove"   ? &o.remove
                              : kind == "bounce" ? &o.bounce
                              : kind == "bad-id" ? &o.badId
                              : kind == "short"  ? &o.shortReport
                              : kind == "empty"  ? &o.empty
                              : kind == "wedge"  ? &o.wedge
                              : kind == "twice"  ? &o.twice
                                                 : nullptr;
    if (set && !hasValue) {
        set->insert(point);
        return true;
    }
    if (kind == "lose" && !hasValue) {
        // Only data reports are checked against this set, so another step would be accepted and
        // then do nothing.
        if (point.first != HidStep::Data) {
            error = "only data can be lost: " + text;
            return false;
        }
        o.lose.insert(point);
        return true;
    }
    error = "unknown fault: " + text;
    return false;
}

}  // namespace vx::sim
