/*
 * Plays the cradle's side of the upgrade exchange as a state machine driven by the host's reports.
 * A report of the right size goes to the data handler during a transfer and to the command handler
 * otherwise; both reply through Answer(), where the faults are applied. A restart takes the device
 * off the bus and queues its answer, which goes out when the host opens the device again. The
 * public calls and callbacks that touch changing state take the mutex, and the private helpers
 * rely on it being held, so they must not lock it again.
 */
#include "sim/hid_cradle_model.h"

#include <algorithm>

namespace vx::sim {

namespace {

// One byte of report ID and 32 bytes of content.
constexpr size_t kInputReport = 33;

uint32_t LittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// An entry for this very occurrence wins over the one for every occurrence; they do not add up.
// With delays of 5 ms for every data answer and 50 ms for the third, the third gets 50, not 55.
template <typename Map>
auto FindAt(Map& map, HidStep step, int n) {
    auto it = map.find({step, n});
    return it != map.end() ? it : map.find({step, 0});
}

bool HasAt(const std::set<HidPoint>& set, HidStep step, int n) {
    return set.count({step, n}) != 0 || set.count({step, 0}) != 0;
}

}  // namespace

virt::DeviceOptions HidCradleDeviceOptions(const HidSimOptions& options, std::string node) {
    auto o = virt::HidOptions(0x8865, 0x8856, 0x0200, std::move(node));
    // Without this limit, reports of another size reach the model, which ignores them.
    if (options.refuseOtherSizes) o.maxReportSize = options.reportSize;
    return o;
}

HidSimOptions QuickHidCradle(HidJob oneStarts, uint32_t finalDelayMs) {
    HidSimOptions options;
    options.oneStarts = oneStarts;
    options.reportSize = 65;
    options.replyDelayMs = 1;
    options.finalDelayMs = finalDelayMs;
    options.leaveDelayMs = 20;
    options.restartMs = 300;
    options.recordReports = false;
    options.keepImages = false;
    return options;
}

HidCradleModel::HidCradleModel(HidSimOptions options) : m_opt(std::move(options)) {}

// Makes a record on demand, so a command that arrives before any "0" or "1" still has a job to go
// to. The reference is good only until the next job is appended, since the vector may move.
HidJobRecord& HidCradleModel::Job() {
    if (m_jobs.empty()) m_jobs.emplace_back();
    return m_jobs.back();
}

std::vector<uint8_t> HidCradleModel::VersionBody(uint8_t code, const std::string& text) const {
    // The length byte counts the whole text; a report carries 30 bytes of it.
    const size_t carried = std::min<size_t>(text.size(), 30);
    std::vector<uint8_t> body(2 + carried);
    body[0] = code;
    // A text of 40 characters announces 40 but carries 30, which with the two leading bytes fills
    // the 32 bytes of content.
    body[1] = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
    std::copy_n(text.begin(), carried, body.begin() + 2);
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
    // Counted after the check above, so a queued answer is counted when it goes out, not twice.
    // The counts run for the model's whole life and do not start over with a new job.
    const int n = ++m_seen[step];
    uint64_t delayMs = baseDelayMs;
    if (auto it = FindAt(m_opt.delayMs, step, n); it != m_opt.delayMs.end()) delayMs += it->second;
    const uint64_t delayUs = delayMs * 1000u;
    if (HasAt(m_opt.wedge, step, n)) link.StallWrites();
    // No return is scheduled and nothing is queued. The -1 also keeps the length command from
    // opening the data phase.
    if (faultsMayMove && HasAt(m_opt.remove, step, n)) {
        ++m_restarts;
        link.Leave(delayUs);
        return -1;
    }
    if (faultsMayMove && HasAt(m_opt.bounce, step, n)) {
        // Taking the count back gives the queued answer the same number on reopening, so other
        // faults set for this occurrence still apply to it. The code is returned as if sent, and
        // the caller's state moves on.
        --m_seen[step];  // answered once it is back
        const int code = body.empty() ? -1 : body[0];
        Restart(link, Pending{step, std::move(body), baseDelayMs}, delayUs);
        return code;
    }
    // Done before the replacement below, which therefore overrides a changed length byte.
    if (auto it = FindAt(m_opt.versionLength, step, n); it != m_opt.versionLength.end() && body.size() >= 2) {
        body[1] = static_cast<uint8_t>(it->second);
    }
    if (auto it = FindAt(m_opt.replace, step, n); it != m_opt.replace.end()) body = it->second;

    // Builds a full-size input report: zeros fill what a short body leaves, and a body over 32
    // bytes is cut.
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
    // Comes after the extra reports, so a silenced step can still send those; only the answer and
    // its repeats are dropped.
    if (body.empty()) return -1;  // silence
    SendRaw(link, report(0x00, body), delayUs);
    if (HasAt(m_opt.twice, step, n)) SendRaw(link, report(0x00, body), delayUs);
    if (auto it = FindAt(m_opt.again, step, n); it != m_opt.again.end()) {
        // The extra time counts from the answer's own delay: 1 ms and then 200 ms more puts the
        // repeat at 201 ms.
        SendRaw(link, report(0x00, body), delayUs + it->second * 1000ull);
    }
    return body[0];
}

void HidCradleModel::Restart(virt::DeviceLink& link, std::optional<Pending> then, uint64_t afterUs) {
    ++m_restarts;
    ++Job().restarts;
    link.Leave(afterUs + m_opt.leaveDelayMs * 1000ull);
    // A cradle that stays away drops the queued answer.
    if (!m_opt.returns) return;
    // The return is kept at least 1 ms after the departure: leaving after 500 ms with a restart
    // time of 300 ms gives a return at 501 ms.
    link.Return(afterUs + std::max(m_opt.restartMs, m_opt.leaveDelayMs + 1) * 1000ull, m_opt.returnNode);
    m_away = true;
    if (then) m_onReopen.push_back(std::move(*then));
}

void HidCradleModel::OnHostOpen(virt::DeviceLink& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_opens;
    m_away = false;
    // The queue is emptied before sending. Passing false turns off remove and bounce for these
    // answers; otherwise a bounce set for every occurrence would restart the cradle at each open
    // without ever answering.
    auto pending = std::move(m_onReopen);
    m_onReopen.clear();
    for (auto& p : pending) Answer(link, p.step, std::move(p.body), p.baseDelayMs, false);
}

// Closing changes nothing, so a restart under way and its queued answers last until the next open.
void HidCradleModel::OnClose() {}

void HidCradleModel::OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool taken = count == static_cast<size_t>(m_opt.reportSize);
    if (m_opt.recordReports) m_received.push_back({link.NowUs(), std::vector<uint8_t>(data, data + count), taken});
    // The size check comes first, so the first byte exists when it is read. Refused reports have
    // already been recorded above.
    if (!taken || data[0] != 0x00) return;  // not a report this cradle takes
    if (m_dataPhase) {
        // Here all 64 bytes are image data, so no command can be recognised until the transfer
        // ends.
        if (m_opt.reportSize == 65) {
            OnData(data + 1, 64, link);
            return;
        }
        // Smaller reports mark data with a leading '5' before 32 bytes of image; anything else
        // falls through and is taken as a command even in the middle of a transfer.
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
    // Units count from 1 and start over with each length command. With 65-byte reports, the first
    // four are unit 1 and the next four unit 2; lost reports count too, so the numbering does not
    // shift.
    const int unit = m_dataReports++ / perUnit + 1;
    if (HasAt(m_opt.lose, HidStep::Data, unit)) return;
    auto& job = Job();
    if (m_opt.keepImages) job.image.insert(job.image.end(), bytes, bytes + count);
    // The sink gets the offset of these bytes, so it must be called before the size grows.
    if (m_sink && m_transferOpen) m_sink->ImageBytes(job.imageSize, bytes, count);
    job.imageSize += count;
    const bool done = job.imageSize >= job.announcedSize;
    int code = '5';
    if (m_opt.reportSize == 65) {
        m_inBlock += static_cast<uint32_t>(count);
        // The last block may be short. For 600 announced bytes, answers come after 256, 512 and
        // 640 bytes, the last because the tenth report reaches the announced size.
        if (m_inBlock >= 256 || done) {
            m_inBlock = 0;
            code = Answer(link, HidStep::Data, {'5'}, m_opt.replyDelayMs);
        }
    } else {
        code = Answer(link, HidStep::Data, {'5'}, m_opt.replyDelayMs);
    }
    // The ordinary answer is '5', so this happens only when a fault has replaced it.
    if (code == '2' || code == '6') {
        // Asking for the begin command or the length again: it starts its
        // reception over, and what came so far is gone.
        job.image.clear();
        job.imageSize = 0;
        job.complete = false;
        EndTransfer(false);
        m_dataPhase = false;
        return;
    }
    // Depends on the bytes received, not on the answer: a transfer whose last answer was silenced
    // still completes.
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
            // Changes what a following "1" means: it then continues this job and gets only the
            // ready answer, instead of opening a new job.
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
                // Timed from the version answer just sent, so that it leaves before the cradle
                // does. With the default delays the answer goes out at 1 ms, the cradle leaves at
                // 21 ms and returns at 301 ms.
                Restart(link, Pending{HidStep::Ready, {'2'}, d}, m_lastDelayUs);
            }
            break;
        case 'A':
            Job().commands += 'A';
            m_loaderStarted = false;
            // The acceptance waits in the queue until the host has reopened the device.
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
            // The size follows the report ID and the command byte, lowest byte first: 00 02 00 00
            // is 512.
            job.announcedSize = LittleEndian32(report + 2);
            job.lengthSeen = true;
            job.image.clear();
            job.imageSize = 0;
            job.complete = false;
            // Closes a transfer that was cut short, so the sink gets its end before the next
            // beginning.
            EndTransfer(false);
            if (m_sink) m_sink->BeginImage(job.announcedSize);
            m_transferOpen = true;
            m_inBlock = 0;
            m_dataReports = 0;
            // Data follows only when the cradle asks for it.
            m_dataPhase = Answer(link, HidStep::Length, {'5'}, d) == '5' && job.announcedSize > 0;
            // With nothing announced, no data report will come to finish the job, so it is
            // finished here.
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
    // Several paths end a transfer, some with none open; this check gives the sink a single end
    // for each one.
    if (!m_transferOpen) return;
    m_transferOpen = false;
    if (m_sink) m_sink->EndImage(complete);
}

// Returns a copy made under the lock, so the caller can read it while the exchange goes on.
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
