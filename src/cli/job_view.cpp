/*
 * Follows one job from device texts and block reports to a progress line for a terminal or JSON
 * lines for a program. JobTracker's On... methods update m_state, which the renderers read through
 * State(), while Eta and AverageRate work from the times of the block reports. No function reads a
 * clock: times come in as seconds, and one job's calls must all use the same clock. The helpers
 * for sizes, names and text columns also serve the summary of ended jobs.
 */
#include "job_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace vx::cli {

namespace {

// The rate shown looks back over this many seconds, so it follows changes in speed instead of
// averaging the whole transfer.
constexpr double kRateWindowS = 3.0;
// No ETA is given before the transfer has run this long, while the rate rests on few blocks.
constexpr double kMinEtaTransferS = 1.5;

// Searching backwards from position 0 can only match at the start, so the rest of the string isn't
// scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string Dump(const nlohmann::json& j) {
    // Device text that is not UTF-8 is shown with replacement characters
    // rather than breaking the line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// These words appear in the progress line and as "phase" in the JSON, so changing one also changes
// what programs read.
const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Connecting: return "connecting";
        case Phase::Identifying: return "identifying";
        case Phase::Transferring: return "transferring";
        case Phase::Verifying: return "verifying";
        case Phase::Done: return "done";
        case Phase::Failed: return "failed";
    }
    return "?";
}

JobTracker::JobTracker(std::string device, uint64_t imageSize, int lineBaud, std::string shortName) {
    // `device` must be read here before the next statement moves it away.
    m_state.shortName = shortName.empty() ? ShortDeviceName(device) : std::move(shortName);
    m_state.device = std::move(device);
    m_state.bytesTotal = imageSize;
    m_state.lineBaud = lineBaud;
}

// Derives the phase from what the device says. Done and Failed are final here, and a "Version: "
// text counts only while connecting, so a later one can't set the phase back.
void JobTracker::OnText(const std::string& text) {
    if (m_state.phase == Phase::Done || m_state.phase == Phase::Failed) return;
    if (StartsWith(text, "Updating, don't remove power")) {
        m_state.phase = Phase::Transferring;
    } else if (StartsWith(text, "Flash verifying")) {
        m_state.phase = Phase::Verifying;
    } else if (m_state.phase == Phase::Connecting && text.find("Version: ") != std::string::npos) {
        m_state.phase = Phase::Identifying;
    }
}

void JobTracker::OnBlocks(int done, int total, double now) {
    if (total <= 0) return;
    m_state.phase = Phase::Transferring;
    // A block counts as 256 bytes, and the last may be only partly filled: 4 blocks of a 1000-byte
    // image give 1024, capped to 1000. Eta relies on this cap when it subtracts.
    const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(done) * 256u, m_state.bytesTotal);
    // A negative start means that no block has been reported yet.
    if (m_transferStart < 0) {
        // The first block's time is unknown; the rate starts from it.
        m_transferStart = now;
        m_firstBytes = bytes;
        m_samples.clear();
    }
    m_lastBlockAt = now;
    m_state.bytesDone = bytes;
    // Samples older than the window are dropped, but two always stay, so a line with blocks 4 s
    // apart still has a span to measure.
    m_samples.emplace_back(now, bytes);
    while (m_samples.size() > 2 && m_samples.front().first < now - kRateWindowS) m_samples.pop_front();
    const auto& [t0, b0] = m_samples.front();
    // The first sample is compared with itself and gives 0 instead of a division by zero. From 256
    // bytes at 10 s to 2304 at 12 s the rate is 1024 bytes per second.
    m_state.rate = now > t0 ? static_cast<double>(bytes - b0) / (now - t0) : 0.0;
}

void JobTracker::OnProgress(int percent) { m_state.percent = std::clamp(percent, 0, 100); }

// Only a result of 1 is a success; any other value ends the job as Failed.
void JobTracker::OnComplete(int result) { m_state.phase = result == 1 ? Phase::Done : Phase::Failed; }

// A bound of 0 or less makes RenderProgressLine show the percentage instead of the waiting time.
void JobTracker::OnWaitStart(double start, double boundS) {
    m_state.waitStart = start;
    m_state.waitBoundS = boundS;
}

// Ends the display of the waiting time, even while the phase is still Connecting.
void JobTracker::OnAnswer() { m_state.answered = true; }

std::optional<double> JobTracker::Eta(double now) const {
    if (m_state.phase != Phase::Transferring || m_transferStart < 0) return std::nullopt;
    if (now - m_transferStart < kMinEtaTransferS || m_state.rate <= 0) return std::nullopt;
    // For an image of 65536 bytes, 5 blocks (1280 bytes) are too few and 6 (1536) are enough. This
    // also rules out an unknown total.
    if (m_state.bytesTotal == 0 || m_state.bytesDone * 50 < m_state.bytesTotal) return std::nullopt;  // < 2 %
    return static_cast<double>(m_state.bytesTotal - m_state.bytesDone) / m_state.rate;
}

// The first block's bytes are left out because the time it took is unknown: from 256 bytes at 10 s
// to 10496 at 15 s gives 10240 / 5 = 2048. With a single block time the result is 0, which callers
// take as "no rate".
double JobTracker::AverageRate() const {
    if (m_transferStart < 0 || m_lastBlockAt <= m_transferStart) return 0;
    return static_cast<double>(m_state.bytesDone - m_firstBytes) / (m_lastBlockAt - m_transferStart);
}

std::string HumanSeconds(double seconds) {
    char buf[32];
    // Avoids a needless ".0": 2.98 prints as "3", while 2.5 keeps its decimal.
    if (std::fabs(seconds - std::round(seconds)) < 0.05) {
        std::snprintf(buf, sizeof buf, "%.0f", seconds);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", seconds);
    }
    return buf;
}

// Units step by 1024: 1536 gives "1.5 KiB" and 1048576 gives "1.00 MiB".
std::string HumanBytes(double bytes) {
    char buf[32];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / (1024.0 * 1024));
    }
    return buf;
}

std::string ShortDeviceName(const std::string& name) {
    // A Windows interface path: "\\?\hid#vid_8865&pid_8856#7&2d2a3c1&0&0000#{...}".
    const size_t first = name.find('#');
    // Takes what lies between the second and third '#', here "7&2d2a3c1&0&0000". A name with fewer
    // marks, or with nothing between them, is treated as an ordinary path below.
    if (first != std::string::npos) {
        const size_t second = name.find('#', first + 1);
        const size_t third = second == std::string::npos ? std::string::npos : name.find('#', second + 1);
        if (third != std::string::npos && third > second + 1) return name.substr(second + 1, third - second - 1);
    }
    // Trailing separators are ignored, so "/dev/ttyUSB0/" also gives "ttyUSB0".
    size_t end = name.size();
    while (end > 1 && (name[end - 1] == '/' || name[end - 1] == '\\')) --end;
    const size_t slash = name.find_last_of("/\\", end - 1);
    if (end == 0 || slash == std::string::npos) return name.substr(0, end);
    // A pseudo-terminal keeps its folder: "pts/3", not "3".
    if (slash >= 4 && name.compare(slash - 4, 5, "/pts/") == 0) return name.substr(slash - 3, end - slash + 3);
    return name.substr(slash + 1, end - slash - 1);
}

// An upper estimate for ordinary text: a character beyond ASCII counts as 2 even if it is narrow,
// as "é" is, and its continuation bytes count as 0. Padding may come out wide, but the text keeps
// within its limit.
size_t TextColumns(const std::string& text) {
    size_t columns = 0;
    for (unsigned char c : text) {
        if (c < 0x80) {
            ++columns;
        } else if (c >= 0xC0) {
            columns += 2;  // the start of a character that may be wide
        }
    }
    return columns;
}

namespace {

// `text` cut to at most `columns` columns, whole characters only, with "~"
// in place of what was cut.
std::string CutToColumns(const std::string& text, size_t columns) {
    if (TextColumns(text) <= columns) return text;
    // Must come before the loop, where `columns - 1` would wrap around for 0.
    if (columns == 0) return {};
    std::string out;
    size_t used = 0;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 1, width = 1;
        if (c >= 0xC0) {
            width = 2;
            while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
        }
        // One column stays free for "~": "ttyUSB0" cut to 5 becomes "ttyU~".
        if (used + width > columns - 1) break;
        out.append(text, i, len);
        used += width;
        i += len;
    }
    return out + "~";
}

}  // namespace

// Settles name and phase first, then drops fields until the rest fits. The name is never shortened
// to make room for a field.
std::string RenderProgressLine(const JobTracker& job, double now, bool colour, int width) {
    const JobState& s = job.State();
    // The fields in the order shown, each with its worth: the narrower the
    // terminal, the more of those worth least are left out.
    struct Field {
        std::string text;
        int worth;
        const char* gap = "  ";
    };
    std::vector<Field> fields;
    char buf[96];
    // Once the device has answered, or when no bound is set, the percentage takes the place of the
    // waiting time.
    if (s.phase == Phase::Connecting && !s.answered && s.waitBoundS > 0) {
        // Nothing else is known yet: how long the job has waited, and how
        // long it waits at most.
        const double waited = std::clamp(now - s.waitStart, 0.0, s.waitBoundS);
        fields.push_back({HumanSeconds(std::floor(waited)) + " s of " + HumanSeconds(s.waitBoundS), 5, " "});
    } else {
        std::snprintf(buf, sizeof buf, "%3d%%", s.percent);
        fields.push_back({buf, 5});
        if (s.bytesTotal > 0) {
            fields.push_back({HumanBytes(static_cast<double>(s.bytesDone)) + " of " +
                                  HumanBytes(static_cast<double>(s.bytesTotal)),
                              2});
        }
        if (s.phase == Phase::Transferring && s.rate > 0) {
            fields.push_back({HumanBytes(s.rate) + "/s", 1});
            // A byte on the line is counted as ten bits: 115200 baud carries 11520 bytes per
            // second, so a rate of 8640 shows as 75%.
            if (s.lineBaud > 0) {
                // A line may take a burst into its buffers faster than it sends.
                const double share = std::min(100.0, 100.0 * s.rate / (s.lineBaud / 10.0));
                std::snprintf(buf, sizeof buf, "%.0f%% of line", share);
                fields.push_back({buf, 0});
            }
        }
        // 125 seconds show as "ETA 2:05".
        if (const auto eta = job.Eta(now)) {
            const long secs = std::lround(*eta);
            std::snprintf(buf, sizeof buf, "ETA %ld:%02ld", secs / 60, secs % 60);
            fields.push_back({buf, 3});
        }
    }

    std::string name = s.shortName;
    const std::string phase = PhaseName(s.phase);
    const size_t limit = width > 0 ? static_cast<size_t>(width) : std::string::npos;
    // The name gives way before the phase does: at least 8 columns of it
    // stay while the phase fits.
    size_t used = TextColumns(name) + 2 + phase.size();
    if (used > limit) {
        // With "transferring" (12 columns) and a limit of 24, 10 columns remain for the name. At
        // 20 only 6 remain, fewer than 8, so a long name is shown without the phase.
        const size_t room = limit > phase.size() + 2 ? limit - phase.size() - 2 : 0;
        if (room >= std::min<size_t>(8, TextColumns(name))) {
            name = CutToColumns(name, room);
        } else {
            // Too narrow even for that: the name alone, cut.
            return CutToColumns(name, limit);
        }
        used = TextColumns(name) + 2 + phase.size();
    }
    // Counting bytes is enough here, as the fields and gaps hold only ASCII.
    auto columns = [&] {
        size_t total = used;
        for (const auto& f : fields) total += std::char_traits<char>::length(f.gap) + f.text.size();
        return total;
    };
    while (!fields.empty() && columns() > limit) {
        // The share of the line goes first, then the rate, the byte counts, the ETA and last the
        // percentage. Erasing keeps the others in their order.
        const auto least = std::min_element(fields.begin(), fields.end(),
                                            [](const Field& a, const Field& b) { return a.worth < b.worth; });
        fields.erase(least);
    }
    std::string rest;
    for (const auto& f : fields) {
        rest += f.gap;
        rest += f.text;
    }
    std::string shownPhase = phase;
    // Colour is added after all measuring, because the escape codes take up no columns on the
    // screen.
    if (colour) {
        const char* code = s.phase == Phase::Done ? "32" : s.phase == Phase::Failed ? "31" : "36";
        shownPhase = std::string("\x1b[") + code + "m" + phase + "\x1b[0m";
    }
    return name + "  " + shownPhase + rest;
}

// Unless forced, a line is drawn only if it differs from the last one drawn and 0.1 s have passed.
// A refused line is not remembered, so the caller has to offer it again for it to appear.
bool RedrawThrottle::ShouldDraw(const std::string& line, double now, bool force) {
    if (!force && (line == m_last || (m_lastAt >= 0 && now - m_lastAt < 0.1))) return false;
    m_last = line;
    m_lastAt = now;
    return true;
}

std::string JsonLog(const std::string& device, const std::string& text) {
    return Dump({{"type", "log"}, {"device", device}, {"text", text}});
}

std::string JsonProgress(const JobTracker& job, double now) {
    const JobState& s = job.State();
    nlohmann::json j = {{"type", "progress"},        {"device", s.device},         {"phase", PhaseName(s.phase)},
                        {"percent", s.percent},      {"bytes", s.bytesDone},       {"total", s.bytesTotal},
                        {"rate", std::round(s.rate)}};
    // The key is absent while no estimate exists, so readers can't count on it.
    if (const auto eta = job.Eta(now)) j["eta"] = std::round(*eta);
    return Dump(j);
}

std::string JsonResult(const std::string& device, int result, int exitStatus, const std::string& failure,
                       const std::string& step, std::optional<bool> confirmed) {
    nlohmann::json j = {{"type", "result"},
                        {"device", device},
                        {"success", result == 1},
                        {"result", result},
                        {"exit", exitStatus}};
    if (!failure.empty()) j["failure"] = failure;
    if (!step.empty()) j["step"] = step;
    // Absent means that nothing is known about confirmation, which differs from false.
    if (confirmed) j["confirmed"] = *confirmed;
    return Dump(j);
}

}  // namespace vx::cli
