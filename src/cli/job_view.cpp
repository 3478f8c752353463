#include "job_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace vx::cli {

namespace {

constexpr double kRateWindowS = 3.0;
constexpr double kMinEtaTransferS = 1.5;

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string Dump(const nlohmann::json& j) {
    // Device text that is not UTF-8 is shown with replacement characters
    // rather than breaking the line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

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

JobTracker::JobTracker(std::string device, uint64_t imageSize, int lineBaud) {
    m_state.device = std::move(device);
    m_state.bytesTotal = imageSize;
    m_state.lineBaud = lineBaud;
}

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
    const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(done) * 256u, m_state.bytesTotal);
    if (m_transferStart < 0) {
        // The first block's time is unknown; the rate starts from it.
        m_transferStart = now;
        m_samples.clear();
    }
    m_state.bytesDone = bytes;
    m_samples.emplace_back(now, bytes);
    while (m_samples.size() > 2 && m_samples.front().first < now - kRateWindowS) m_samples.pop_front();
    const auto& [t0, b0] = m_samples.front();
    m_state.rate = now > t0 ? static_cast<double>(bytes - b0) / (now - t0) : 0.0;
}

void JobTracker::OnProgress(int percent) { m_state.percent = std::clamp(percent, 0, 100); }

void JobTracker::OnComplete(int result) { m_state.phase = result == 1 ? Phase::Done : Phase::Failed; }

std::optional<double> JobTracker::Eta(double now) const {
    if (m_state.phase != Phase::Transferring || m_transferStart < 0) return std::nullopt;
    if (now - m_transferStart < kMinEtaTransferS || m_state.rate <= 0) return std::nullopt;
    if (m_state.bytesTotal == 0 || m_state.bytesDone * 50 < m_state.bytesTotal) return std::nullopt;  // < 2 %
    return static_cast<double>(m_state.bytesTotal - m_state.bytesDone) / m_state.rate;
}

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

std::string RenderProgressLine(const JobTracker& job, double now, bool colour) {
    const JobState& s = job.State();
    std::string phase = PhaseName(s.phase);
    if (colour) {
        const char* code = s.phase == Phase::Done ? "32" : s.phase == Phase::Failed ? "31" : "36";
        phase = std::string("\x1b[") + code + "m" + phase + "\x1b[0m";
    }
    std::string line = s.device + "  " + phase;
    char buf[96];
    std::snprintf(buf, sizeof buf, "  %3d%%", s.percent);
    line += buf;
    if (s.bytesTotal > 0) line += "  " + HumanBytes(static_cast<double>(s.bytesDone)) + " of " +
                                  HumanBytes(static_cast<double>(s.bytesTotal));
    if (s.phase == Phase::Transferring && s.rate > 0) {
        line += "  " + HumanBytes(s.rate) + "/s";
        if (s.lineBaud > 0) {
            std::snprintf(buf, sizeof buf, "  %.0f%% of line", 100.0 * s.rate / (s.lineBaud / 10.0));
            line += buf;
        }
    }
    if (const auto eta = job.Eta(now)) {
        const long secs = std::lround(*eta);
        std::snprintf(buf, sizeof buf, "  ETA %ld:%02ld", secs / 60, secs % 60);
        line += buf;
    }
    return line;
}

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
    if (const auto eta = job.Eta(now)) j["eta"] = std::round(*eta);
    return Dump(j);
}

std::string JsonResult(const std::string& device, int result, int exitStatus, const std::string& failure,
                       const std::string& step) {
    nlohmann::json j = {{"type", "result"},
                        {"device", device},
                        {"success", result == 1},
                        {"result", result},
                        {"exit", exitStatus}};
    if (!failure.empty()) j["failure"] = failure;
    if (!step.empty()) j["step"] = step;
    return Dump(j);
}

}  // namespace vx::cli
