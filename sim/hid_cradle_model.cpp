#include "sim/hid_cradle_model.h"

#include <algorithm>
#include <cstdlib>

namespace vx::sim {

namespace {

constexpr size_t kInputReport = 33;

struct StepNameEntry {
    HidStep step;
    const char* name;
};

constexpr StepNameEntry kStepNames[] = {
    {HidStep::CradleVersion, "cradle-version"},
    {HidStep::HhuVersion, "hhu-version"},
    {HidStep::Ready, "ready"},
    {HidStep::Begin, "begin"},
    {HidStep::Length, "length"},
    {HidStep::Data, "data"},
    {HidStep::Final, "final"},
};

uint32_t LittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool ParseNumber(const std::string& text, unsigned long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return end && *end == '\0';
}

// "none" (nothing), or parts joined by '+': characters as they are, or 0x..
// bytes: "8", "0x87", "7+0x00".
bool ParseBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text == "none") return true;
    size_t pos = 0;
    for (;;) {
        const size_t next = text.find('+', pos);
        const std::string part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            unsigned long v = 0;
            if (!ParseNumber(part, v) || v > 0xFF) return false;
            bytes.push_back(static_cast<uint8_t>(v));
        } else if (!part.empty()) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        } else {
            return false;
        }
        if (next == std::string::npos) return true;
        pos = next + 1;
    }
}

// "data" or "data#3".
bool ParsePoint(const std::string& text, HidPoint& point) {
    const size_t hash = text.find('#');
    unsigned long n = 0;
    if (hash != std::string::npos && (!ParseNumber(text.substr(hash + 1), n) || n == 0 || n > 1000000)) return false;
    if (!HidStepFromName(text.substr(0, hash), point.first)) return false;
    point.second = static_cast<int>(n);
    return true;
}

template <typename Map>
auto FindAt(Map& map, HidStep step, int n) {
    auto it = map.find({step, n});
    return it != map.end() ? it : map.find({step, 0});
}

bool HasAt(const std::set<HidPoint>& set, HidStep step, int n) {
    return set.count({step, n}) != 0 || set.count({step, 0}) != 0;
}

}  // namespace

const char* HidStepName(HidStep step) {
    for (const auto& e : kStepNames) {
        if (e.step == step) return e.name;
    }
    return "?";
}

bool HidStepFromName(const std::string& name, HidStep& step) {
    for (const auto& e : kStepNames) {
        if (name == e.name) {
            step = e.step;
            return true;
        }
    }
    return false;
}

const char* HidFaultHelp() {
    return "Settings: report-size=34|65, refuse-other-sizes, job=hhu|cradle (what \"1\" starts),\n"
           "  reply-delay=MS, final-delay=MS, leave-delay=MS, restart=MS, no-return, new-node=PATH.\n"
           "Faults at a STEP (cradle-version, hhu-version, ready, begin, length, data, final),\n"
           "  every time or only its N-th time with STEP#N:\n"
           "  silent:STEP  reply:STEP=BYTES  before:STEP=BYTES  delay:STEP=MS  version-length:STEP=N\n"
           "  remove:STEP  bounce:STEP  bad-id:STEP  short:STEP  empty:STEP  wedge:STEP  twice:STEP\n"
           "  lose:data (that data report, or with 65-byte reports that block, never arrives)\n"
           "BYTES: characters and 0x.. bytes joined by '+' (\"8\", \"0x87\", \"7+0x00\"), or none.\n";
}

bool ParseHidFault(const std::string& text, HidSimOptions& o, std::string& error) {
    const size_t eq = text.find('=');
    const size_t colon = text.find(':');
    unsigned long n = 0;
    // Settings: NAME or NAME=VALUE.
    if (colon == std::string::npos || (eq != std::string::npos && eq < colon)) {
        const std::string name = text.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
        if (name == "report-size" && ParseNumber(value, n) && (n == 34 || n == 65)) {
            o.reportSize = static_cast<int>(n);
            return true;
        }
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
        uint32_t* ms = name == "reply-delay"   ? &o.replyDelayMs
                       : name == "final-delay" ? &o.finalDelayMs
                       : name == "leave-delay" ? &o.leaveDelayMs
                       : name == "restart"     ? &o.restartMs
                                               : nullptr;
        if (ms && ParseNumber(value, n) && n <= 3600000) {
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
    if (!ParsePoint(rest.substr(0, valueAt), point)) {
        error = "unknown step in: " + text;
        return false;
    }
    const bool hasValue = valueAt != std::string::npos;
    std::vector<uint8_t> bytes;
    if (kind == "silent" && !hasValue) {
        o.replace[point] = {};
        return true;
    }
    if ((kind == "reply" || kind == "before") && hasValue && ParseBytes(value, bytes)) {
        if (kind == "reply") {
            o.replace[point] = bytes;
        } else if (!bytes.empty()) {
            o.before[point].push_back(bytes);
        } else {
            error = "nothing to send in: " + text;
            return false;
        }
        return true;
    }
    if (kind == "delay" && ParseNumber(value, n) && n <= 3600000) {
        o.delayMs[point] = static_cast<uint32_t>(n);
        return true;
    }
    if (kind == "version-length" && ParseNumber(value, n) && n <= 255) {
        o.versionLength[point] = static_cast<int>(n);
        return true;
    }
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

virt::VirtualPlatform::DeviceOptions HidCradleDeviceOptions(const HidSimOptions& options, std::string node) {
    auto o = virt::VirtualPlatform::HidOptions(0x8865, 0x8856, 0x0200, std::move(node));
    if (options.refuseOtherSizes) o.maxReportSize = options.reportSize;
    return o;
}

HidCradleModel::HidCradleModel(HidSimOptions options) : m_opt(std::move(options)) {}

HidJobRecord& HidCradleModel::Job() {
    if (m_jobs.empty()) m_jobs.emplace_back();
    return m_jobs.back();
}

std::vector<uint8_t> HidCradleModel::VersionBody(uint8_t code, const std::string& text) const {
    // Sized once and filled: GCC 12 at -O3 misreads a growing insert (-Warray-bounds).
    const size_t shown = std::min<size_t>(text.size(), 30);
    std::vector<uint8_t> body(2 + shown);
    body[0] = code;
    body[1] = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(shown), body.begin() + 2);
    return body;
}

void HidCradleModel::SendRaw(virt::DeviceLink& link, const std::vector<uint8_t>& report, uint64_t delayUs) {
    link.SendReport(report.data(), report.size(), delayUs);
}

int HidCradleModel::Answer(virt::DeviceLink& link, HidStep step, std::vector<uint8_t> body, uint32_t baseDelayMs,
                           bool faultsMayMove) {
    if (m_away && faultsMayMove) {
        // Off the bus: it answers once it is back, in order.
        const int code = body.empty() ? -1 : body[0];
        m_onReopen.push_back({step, std::move(body), baseDelayMs});
        return code;
    }
    const int n = ++m_seen[step];
    uint64_t delayMs = baseDelayMs;
    if (auto it = FindAt(m_opt.delayMs, step, n); it != m_opt.delayMs.end()) delayMs += it->second;
    const uint64_t delayUs = delayMs * 1000u;
    if (HasAt(m_opt.wedge, step, n)) link.StallWrites();
    if (faultsMayMove && HasAt(m_opt.remove, step, n)) {
        ++m_restarts;
        link.Leave(delayUs);
        return -1;
    }
    if (faultsMayMove && HasAt(m_opt.bounce, step, n)) {
        --m_seen[step];  // answered once it is back
        const int code = body.empty() ? -1 : body[0];
        Restart(link, Pending{step, std::move(body), baseDelayMs}, delayUs);
        return code;
    }
    if (auto it = FindAt(m_opt.versionLength, step, n); it != m_opt.versionLength.end() && body.size() >= 2) {
        body[1] = static_cast<uint8_t>(it->second);
    }
    if (auto it = FindAt(m_opt.replace, step, n); it != m_opt.replace.end()) body = it->second;

    auto report = [](uint8_t id, const std::vector<uint8_t>& b) {
        std::vector<uint8_t> r(kInputReport, 0);
        r[0] = id;
        std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), kInputReport - 1)),
                  r.begin() + 1);
        return r;
    };
    m_lastDelayUs = delayUs;
    if (auto it = FindAt(m_opt.before, step, n); it != m_opt.before.end()) {
        for (const auto& extra : it->second) SendRaw(link, report(0x00, extra), delayUs);
    }
    if (HasAt(m_opt.empty, step, n)) SendRaw(link, {}, delayUs);
    if (HasAt(m_opt.badId, step, n)) SendRaw(link, report(0x01, body), delayUs);
    if (HasAt(m_opt.shortReport, step, n)) {
        auto r = report(0x00, body);
        r.resize(20);
        SendRaw(link, r, delayUs);
    }
    if (body.empty()) return -1;  // silence
    SendRaw(link, report(0x00, body), delayUs);
    if (HasAt(m_opt.twice, step, n)) SendRaw(link, report(0x00, body), delayUs);
    return body[0];
}

void HidCradleModel::Restart(virt::DeviceLink& link, std::optional<Pending> then, uint64_t afterUs) {
    ++m_restarts;
    ++Job().restarts;
    link.Leave(afterUs + m_opt.leaveDelayMs * 1000ull);
    if (!m_opt.returns) return;
    link.Return(afterUs + std::max(m_opt.restartMs, m_opt.leaveDelayMs + 1) * 1000ull, m_opt.returnNode);
    m_away = true;
    if (then) m_onReopen.push_back(std::move(*then));
}

void HidCradleModel::OnHostOpen(virt::DeviceLink& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_opens;
    m_away = false;
    auto pending = std::move(m_onReopen);
    m_onReopen.clear();
    for (auto& p : pending) Answer(link, p.step, std::move(p.body), p.baseDelayMs, false);
}

void HidCradleModel::OnClose() {}

void HidCradleModel::OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool taken = count == static_cast<size_t>(m_opt.reportSize);
    if (m_opt.recordReports) m_received.push_back({link.NowUs(), std::vector<uint8_t>(data, data + count), taken});
    if (!taken || data[0] != 0x00) return;  // not a report this cradle takes
    if (m_dataPhase) {
        if (m_opt.reportSize == 65) {
            OnData(data + 1, 64, link);
            return;
        }
        if (data[1] == '5') {
            OnData(data + 2, 32, link);
            return;
        }
    }
    OnCommand(data[1], data, link);
}

void HidCradleModel::OnData(const uint8_t* bytes, size_t count, virt::DeviceLink& link) {
    // The unit the cradle answers: a 32-byte report, or a block of four
    // 64-byte reports.
    const int perUnit = m_opt.reportSize == 65 ? 4 : 1;
    const int unit = m_dataReports++ / perUnit + 1;
    if (HasAt(m_opt.lose, HidStep::Data, unit)) return;
    auto& job = Job();
    if (m_opt.keepImages) job.image.insert(job.image.end(), bytes, bytes + count);
    if (m_sink && m_transferOpen) m_sink->ImageBytes(job.imageSize, bytes, count);
    job.imageSize += count;
    const bool done = job.imageSize >= job.announcedSize;
    if (m_opt.reportSize == 65) {
        m_inBlock += static_cast<uint32_t>(count);
        if (m_inBlock >= 256 || done) {
            m_inBlock = 0;
            Answer(link, HidStep::Data, {'5'}, m_opt.replyDelayMs);
        }
    } else {
        Answer(link, HidStep::Data, {'5'}, m_opt.replyDelayMs);
    }
    if (done) {
        job.complete = true;
        EndTransfer(true);
        m_dataPhase = false;
        if (m_hhuJob && m_opt.reportSize == 65) Answer(link, HidStep::Final, {0x87}, m_opt.finalDelayMs);
    }
}

void HidCradleModel::OnCommand(uint8_t cmd, const uint8_t* report, virt::DeviceLink& link) {
    const uint32_t d = m_opt.replyDelayMs;
    switch (cmd) {
        case '0':
            EndTransfer(false);
            m_jobs.emplace_back();
            Job().commands += '0';
            m_loaderStarted = true;
            m_hhuJob = false;
            Answer(link, HidStep::CradleVersion, VersionBody('0', m_opt.cradleBiosVersion), d);
            break;
        case '1':
            if (m_loaderStarted) {
                Job().commands += '1';
                Answer(link, HidStep::Ready, {'2'}, d);
                break;
            }
            EndTransfer(false);
            m_jobs.emplace_back();
            Job().commands += '1';
            Answer(link, HidStep::CradleVersion, VersionBody('0', m_opt.cradleLoaderVersion), d);
            if (m_opt.oneStarts == HidJob::Hhu) {
                m_hhuJob = true;
                Answer(link, HidStep::HhuVersion, VersionBody('P', m_opt.hhuVersion), d);
                Answer(link, HidStep::Ready, {'2'}, d);
            } else {
                // The application hands over to the boot loader.
                m_hhuJob = false;
                Restart(link, Pending{HidStep::Ready, {'2'}, d}, m_lastDelayUs);
            }
            break;
        case 'A':
            Job().commands += 'A';
            m_loaderStarted = false;
            Restart(link, Pending{HidStep::Begin, {'6'}, d}, 0);
            break;
        case '8':
        case 'B':
        case 'E':
            Job().commands += static_cast<char>(cmd);
            Answer(link, HidStep::Begin, {'6'}, d);
            break;
        case '6': {
            auto& job = Job();
            job.commands += '6';
            job.announcedSize = LittleEndian32(report + 2);
            job.lengthSeen = true;
            job.image.clear();
            job.imageSize = 0;
            job.complete = false;
            EndTransfer(false);
            if (m_sink) m_sink->BeginImage(job.announcedSize);
            m_transferOpen = true;
            m_inBlock = 0;
            m_dataReports = 0;
            // Data follows only when the cradle asks for it.
            m_dataPhase = Answer(link, HidStep::Length, {'5'}, d) == '5' && job.announcedSize > 0;
            if (job.announcedSize == 0) {
                job.complete = true;
                EndTransfer(true);
                if (m_hhuJob && m_opt.reportSize == 65) Answer(link, HidStep::Final, {0x87}, m_opt.finalDelayMs);
            }
            break;
        }
        default:
            break;  // not a command of this exchange
    }
}

void HidCradleModel::SetImageSink(IImageSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = sink;
}

void HidCradleModel::EndTransfer(bool complete) {
    if (!m_transferOpen) return;
    m_transferOpen = false;
    if (m_sink) m_sink->EndImage(complete);
}

std::vector<HidReportRecord> HidCradleModel::Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<HidJobRecord> HidCradleModel::Jobs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs;
}

HidJobRecord HidCradleModel::LastJob() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.empty() ? HidJobRecord{} : m_jobs.back();
}

int HidCradleModel::Opens() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opens;
}

int HidCradleModel::Restarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_restarts;
}

}  // namespace vx::sim
