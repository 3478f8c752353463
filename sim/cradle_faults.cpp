/*
 * Turns one fault text into one setting of the simulated serial cradle. The text is split at its
 * first colon into a kind and an argument, and the branch for that kind checks the whole argument
 * before it writes to the options. That single write comes last, which is why a refused text
 * changes nothing. CradleModel reads the settings later: replaced and delayed answers in Answer,
 * the frame faults in OnFrame.
 */
#include "sim/cradle_faults.h"

#include <cstdint>
#include <vector>

#include "sim/fault_text.h"

namespace vx::sim {

namespace {

// The names a fault text may use for a step. The answers to single frames are no steps: OnFrame
// sends them itself, and reject, reject-byte and mute-after steer them.
constexpr StepName<Step> kStepNames[] = {
    {Step::Entry, "entry"},
    {Step::BiosVersion, "bios-version"},
    {Step::JobEcho, "job-echo"},
    {Step::Version, "version"},
    {Step::HandshakeWord1, "handshake1"},
    {Step::HandshakeWord2, "handshake2"},
    {Step::HandshakeWord3, "handshake3"},
    {Step::ConfirmEcho, "confirm-echo"},
    {Step::HhuVersion, "hhu-version"},
    {Step::Ready, "ready"},
    {Step::SizeReply, "size"},
    {Step::Verify, "verify"},
};

}  // namespace

bool ParseFault(const std::string& text, SimOptions& o, std::string& error) {
    // silent:STEP  reply:STEP=BYTES  delay:STEP=MS  reject:FRAME[xCOUNT]
    // reject-byte:BYTES  restart:FRAMES  mute-after:FRAMES  packet-mode
    const size_t colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text as the kind, which is how
    // "packet-mode" arrives here.
    const std::string kind = text.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Returns false so that a branch can set the message and leave in one statement.
    const auto fail = [&](const std::string& why) {
        error = "fault '" + text + "': " + why;
        return false;
    };
    // A number for the fault, or a message that says what was wanted.
    const auto number = [&](const std::string& value, uint64_t max, const char* what, uint64_t& out, bool hex) {
        switch (ParseFaultNumber(value, max, out, hex)) {
            case NumberCheck::Ok:
                return true;
            case NumberCheck::NotANumber:
                return fail("'" + value + "' is not " + what + " (a whole number from 0 to " + std::to_string(max) +
                            ")");
            case NumberCheck::TooLarge:
                return fail("'" + value + "' is too large for " + what + " (0 to " + std::to_string(max) + ")");
        }
        return false;
    };
    // The largest int, because frame positions and counts are cast to int below. The limit for
    // delays is likewise the largest uint32_t, the type they are stored in.
    constexpr uint64_t kMaxCount = 0x7FFFFFFF;
    constexpr uint64_t kMaxMs = 0xFFFFFFFF;
    Step step{};

    // An empty argument looks the same as none, so the colon itself is tested: "packet-mode:"
    // falls through to the unknown fault at the end.
    if (kind == "packet-mode" && colon == std::string::npos) {
        o.unframedVersion = true;
        return true;
    }
    if (kind == "silent") {
        if (!FindStep(kStepNames, arg, step)) return fail("unknown step '" + arg + "'");
        // An entry with no bytes is not the same as no entry: Answer finds it and sends nothing.
        o.replace[step] = {};
        return true;
    }
    if (kind == "reply" || kind == "delay") {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) return fail("wanted " + kind + ":STEP=" + (kind == "reply" ? "BYTES" : "MS"));
        if (!FindStep(kStepNames, arg.substr(0, eq), step)) return fail("unknown step '" + arg.substr(0, eq) + "'");
        const std::string value = arg.substr(eq + 1);
        if (kind == "reply") {
            std::vector<uint8_t> bytes;
            if (!ParseFaultBytes(value, bytes)) {
                return fail("'" + value + "' is not none, characters or 0xNN bytes joined by '+'");
            }
            o.replace[step] = bytes;
            return true;
        }
        uint64_t ms = 0;
        if (!number(value, kMaxMs, "a delay in milliseconds", ms, true)) return false;
        // Added to the cradle's general reply delay, not put in its place. It is stored apart from
        // replaced bytes, so "reply" and "delay" can both apply to one step.
        o.delayMs[step] = static_cast<uint32_t>(ms);
        return true;
    }
    if (kind == "reject") {
        // Decimal only: "0x4" is frame 0, four times.
        const size_t x = arg.find('x');
        uint64_t frame = 0, count = 4;
        if (!number(arg.substr(0, x), kMaxCount, "a frame position", frame, false)) return false;
        if (x != std::string::npos) {
            if (!number(arg.substr(x + 1), kMaxCount, "a rejection count", count, false)) return false;
            if (count == 0) return fail("a rejection count of 0 rejects nothing");
        }
        // "reject:5x2" refuses the frame at position 5 twice; positions count from 0, so that is
        // the sixth frame. "reject:5" refuses it four times.
        o.rejectFrame[static_cast<int>(frame)] = static_cast<int>(count);
        return true;
    }
    if (kind == "reject-byte") {
        std::vector<uint8_t> bytes;
        if (!ParseFaultBytes(arg, bytes) || bytes.size() != 1) return fail("'" + arg + "' is not one byte");
        o.rejectByte = bytes[0];
        return true;
    }
    if (kind == "mute-after" || kind == "restart") {
        uint64_t frames = 0;
        // 0 is a valid count: "mute-after:0" leaves even the first frame unanswered. Only a
        // negative value turns these faults off in OnFrame, and no text can give one.
        if (!number(arg, kMaxCount, "a count of frames", frames, true)) return false;
        (kind == "mute-after" ? o.muteAfterFrames : o.restartAfterFrames) = static_cast<int>(frames);
        return true;
    }
    error = "unknown fault '" + text + "'";
    return false;
}

}  // namespace vx::sim
