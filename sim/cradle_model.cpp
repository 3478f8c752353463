/*
 * Plays the device's end of a serial upgrade. OnHostBytes applies line speed and timing to what
 * the host sends, then feeds OnByte, a state machine that goes from the entry byte through speed
 * code, job command, handshake words, confirmation and size to the frames. Full frames go to
 * OnFrame, and the last one leads to FinishJob; a finished, refused or abandoned job ends in
 * Reset, which returns to idle at 9600 baud. One mutex guards the state: the entry points and the
 * getters take it, while the helpers expect it to be held already.
 */
#include "sim/cradle_model.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "upgrade/com/crc16.h"

namespace vx::sim {

namespace {

// Least significant byte first: 00 04 00 00 is 1024. Each byte is widened before its shift so that
// the top one can't run into the sign bit of an int.
uint32_t LittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reads of the host that version replies fill: the handheld unit's report,
// and the cradle's replies after "0" and after the job command.
constexpr size_t kUnitReportRead = 32;
constexpr size_t kCradleVersionRead = 50;

// `text` as the device sends it: framed as a report ("P", length, text) or
// plain, and padded with zero bytes to `padTo` (0: not padded). Nothing is
// cut: a reply longer than the read stays as it is.
std::vector<uint8_t> VersionReply(const std::string& text, bool framed, size_t padTo) {
    // For example, "V1" framed and padded to 32 gives 'P', 2, 'V', '1' and 28 zero bytes. The
    // length byte counts the text only, not the padding.
    const size_t head = framed ? 2 : 0;
    std::vector<uint8_t> v(std::max(head + text.size(), padTo), 0x00);
    if (framed) {
        v[0] = 'P';
        v[1] = static_cast<uint8_t>(text.size());
    }
    for (size_t i = 0; i < text.size(); ++i) v[head + i] = static_cast<uint8_t>(text[i]);
    return v;
}

}  // namespace

// Two results are not speeds: 0 means that the code names no fixed speed and the options decide,
// -1 that the code is unknown and the job is dropped.
int BaudForCode(uint8_t code) {
    switch (code) {
        case '3':
            return 19200;
        case '4':
            return 38400;
        case 'e':
            return 57600;
        case 'f':
            return 115200;
        case '2':
            return 0;
        default:
            return -1;
    }
}

CradleModel::CradleModel(SimOptions options) : m_opt(std::move(options)) {
    m_baudHistory.push_back(9600);
}

void CradleModel::OnOpen() {}

void CradleModel::OnClose() {
    // The host let go of the line: whatever was under way is over.
    std::lock_guard<std::mutex> lock(m_mutex);
    Reset();
}

void CradleModel::SetImageSink(IImageSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = sink;
}

// Ends whatever is under way. A transfer still open is reported to the sink as failed; FinishJob
// closes its transfer first, so a complete one isn't reported twice. Job records and received
// bytes are kept for the getters.
void CradleModel::Reset() {
    if (m_transferOpen) {
        m_transferOpen = false;
        if (m_sink) m_sink->EndImage(false);
    }
    m_state = State::Idle;
    SetBaud(9600);
    m_buf.clear();
    m_wordIndex = 0;
}

// 0 stands for a speed not known yet and stays out of the history. Setting the current speed again
// adds no entry.
void CradleModel::SetBaud(int baud) {
    if (m_baud == baud) return;
    m_baud = baud;
    if (baud != 0) m_baudHistory.push_back(baud);
}

void CradleModel::OnHostBytes(const uint8_t* data, size_t count, virt::DeviceLink& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The bytes of one call reached the device together: one instant, one
    // line speed.
    const uint64_t now = link.NowUs();
    const int hostBaud = link.HostBaud();
    const bool record = m_opt.recordReceived;
    if (record) m_receivedAtUs.insert(m_receivedAtUs.end(), count, now);
    for (size_t i = 0; i < count; ++i) {
        // The shortcut is only for bytes that would reach the buffer unchanged. The test is made
        // again on each pass, because OnFrame can end the job in the middle of a call and the
        // remaining bytes then meet an idle device at 9600 baud.
        if (m_state == State::Frames && now >= m_deafUntilUs && m_baud != 0 && hostBaud == m_baud) {
            // The bulk of a job: frame bytes at the right speed, taken as a
            // run instead of one by one.
            const size_t frameSize = m_jobs.back().packetMode ? 34 : 258;
            // With 250 of 258 bytes buffered and 20 arriving, 8 are taken and the other 12 start
            // the next frame. OnFrame empties the buffer on every path, so at least one byte is
            // taken and the loop moves on.
            const size_t take = std::min(count - i, frameSize - m_buf.size());
            m_buf.insert(m_buf.end(), data + i, data + i + take);
            if (record) m_received.insert(m_received.end(), data + i, data + i + take);
            // The loop's own increment adds the last one.
            i += take - 1;
            if (m_buf.size() == frameSize) OnFrame(link);
            continue;
        }
        uint8_t b = data[i];
        if (now < m_deafUntilUs) {
            if (record) m_received.push_back(b);
            ++m_lineErrors;  // still switching speed: the byte is lost
            continue;
        }
        if (m_baud == 0) SetBaud(hostBaud);  // following the host after code "2"
        // A byte at the wrong speed isn't dropped: it goes on garbled, and is recorded that way,
        // so the state machine reacts to it as to any wrong byte.
        if (hostBaud != m_baud) {
            b = virt::GarbleByte(b);
            ++m_lineErrors;
        }
        if (record) m_received.push_back(b);
        OnByte(b, link);
    }
}

// Sends the answer to a step, or the bytes a fault put in its place. Only the bytes change: the
// caller moves on to its next state as if the normal answer had gone out. The delays add up: a
// general delay of 5 ms, 20000 us extra and a step delay of 100 ms make 125 ms.
void CradleModel::Answer(virt::DeviceLink& link, Step step, std::vector<uint8_t> normal, uint64_t extraUs) {
    auto it = m_opt.replace.find(step);
    const std::vector<uint8_t>& bytes = it != m_opt.replace.end() ? it->second : normal;
    uint64_t delayUs = static_cast<uint64_t>(m_opt.replyDelayMs) * 1000u + extraUs;
    if (auto d = m_opt.delayMs.find(step); d != m_opt.delayMs.end())
        delayUs += static_cast<uint64_t>(d->second) * 1000u;
    if (!bytes.empty()) link.Send(bytes.data(), bytes.size(), delayUs, m_baud == 0 ? link.HostBaud() : m_baud);
}

void CradleModel::OnByte(uint8_t b, virt::DeviceLink& link) {
    switch (m_state) {
        case State::Idle:
            if (b == '0') {
                Answer(link, Step::BiosVersion,
                       VersionReply(m_opt.cradleBiosVersion, false, m_opt.padTexts ? kCradleVersionRead : 0));
            } else if (b == '1') {
                Answer(link, Step::Entry, {'2'});
                m_state = State::AwaitCode;
            }
            break;

        case State::AwaitCode: {
            // The code gets no answer, whether known or not. A known one changes the speed at once
            // and leaves the device deaf for the switching time.
            const int baud = BaudForCode(b);
            if (baud < 0) {
                Reset();
                break;
            }
            // Kept because the host must repeat this code after the handshake.
            m_code = b;
            SetBaud(baud == 0 ? m_opt.speedForCode2 : baud);
            m_deafUntilUs = link.NowUs() + static_cast<uint64_t>(m_opt.switchTimeMs) * 1000u;
            m_state = State::AwaitJob;
            break;
        }

        case State::AwaitJob: {
            if (b != '8' && b != 'E' && b != 'C' && b != '9') {
                Reset();
                break;
            }
            JobRecord job;
            job.command = static_cast<char>(b);
            job.baud = m_baud;
            // Packet mode needs both a handheld-unit command ('8' or 'E') and the unframed version
            // setting. It is fixed per job and decides the frame size from here on.
            job.packetMode = (b == '8' || b == 'E') && m_opt.unframedVersion;
            m_jobs.push_back(job);
            m_hhu = b == '8' || b == 'E';
            Answer(link, Step::JobEcho, {b});
            if (m_hhu) {
                const bool framed = !m_opt.unframedVersion;
                const bool pad = framed ? m_opt.padReports : m_opt.padTexts;
                // The extra 1000 us puts the version behind the echo of the command.
                Answer(link, Step::Version,
                       VersionReply(m_opt.cradleLoaderVersion, framed, pad ? kCradleVersionRead : 0), 1000);
            } else if (b == 'C') {
                Answer(link, Step::Version,
                       VersionReply(m_opt.cradleLoaderVersion, false, m_opt.padTexts ? kCradleVersionRead : 0), 1000);
            }
            m_wordIndex = 0;
            m_buf.clear();
            m_state = State::Handshake;
            break;
        }

        case State::Handshake: {
            m_buf.push_back(b);
            if (m_buf.size() < 4) break;
            const uint32_t word = LittleEndian32(m_buf.data());
            m_buf.clear();
            const auto& set = m_jobs.back().command == '9' ? m_opt.words.set1 : m_opt.words.set2;
            const Step step = m_wordIndex == 0   ? Step::HandshakeWord1
                              : m_wordIndex == 1 ? Step::HandshakeWord2
                                                 : Step::HandshakeWord3;
            // The words must come in order. The first wrong one is answered with '2' and ends the
            // job, so the index stays within 0 to 2 here.
            if (word != set[static_cast<size_t>(m_wordIndex)]) {
                Answer(link, step, {'2'});
                Reset();
                break;
            }
            Answer(link, step, {'1'});
            if (++m_wordIndex == 3) m_state = State::AwaitConfirm;
            break;
        }

        case State::AwaitConfirm: {
            // The echo returns the byte as it was received, even when it is wrong, and only then
            // is it compared.
            Answer(link, Step::ConfirmEcho, {b});
            if (b != m_code) {
                Reset();
                break;
            }
            if (m_hhu && !m_opt.unframedVersion) {
                Answer(link, Step::HhuVersion,
                       VersionReply(m_opt.hhuVersion, true, m_opt.padReports ? kUnitReportRead : 0), 20000);
                // Due after the unit's version, or together with it when the ready delay is 0. The
                // state doesn't wait for either: a size sent early is still taken.
                Answer(link, Step::Ready, {'U'}, 20000 + static_cast<uint64_t>(m_opt.readyDelayMs) * 1000u);
            }
            m_buf.clear();
            m_state = State::AwaitSize;
            break;
        }

        case State::AwaitSize: {
            m_buf.push_back(b);
            if (m_buf.size() < 4) break;
            const uint32_t size = LittleEndian32(m_buf.data());
            m_buf.clear();
            JobRecord& job = m_jobs.back();
            job.announcedSize = size;
            // 1024 is taken as 4 blocks; 1000 is refused, as it leaves 232 over.
            if (size % 256 != 0 || size > m_opt.maxImageSize) {
                Answer(link, Step::SizeReply, {'N'});
                Reset();
                break;
            }
            Answer(link, Step::SizeReply, {'7'});
            m_blocks = size / 256;
            // Grown frame by frame: an announced size costs nothing by itself.
            job.image.clear();
            job.imageSize = 0;
            job.sizeTakenAtUs = link.NowUs();
            m_frame = 0;
            m_rejected.clear();
            m_accepted = 0;
            m_state = State::Frames;
            m_transferOpen = true;
            if (m_sink) m_sink->BeginImage(job.announcedSize);
            // A size of 0 passes the check above, and no frame would ever come to end the job. The
            // transfer is already open here, so the sink gets both its begin and its end.
            if (m_blocks == 0) FinishJob(link);
            break;
        }

        case State::Frames: {
            m_buf.push_back(b);
            const bool packets = m_jobs.back().packetMode;
            const size_t frameSize = packets ? 34 : 258;
            // Reached for bytes the shortcut in OnHostBytes doesn't take, such as those sent at
            // the wrong speed.
            if (m_buf.size() == frameSize) OnFrame(link);
            break;
        }
    }
}

void CradleModel::OnFrame(virt::DeviceLink& link) {
    JobRecord& job = m_jobs.back();
    const bool packets = job.packetMode;
    const size_t payload = packets ? 32 : 256;
    // The checksum covers the payload only and follows it low byte first, hence frames of 256 + 2
    // or 32 + 2 bytes.
    const uint16_t crc = Crc16X25(m_buf.data(), payload);
    const bool crcOk =
        m_buf[payload] == static_cast<uint8_t>(crc) && m_buf[payload + 1] == static_cast<uint8_t>(crc >> 8);
    const uint8_t ack = m_hhu ? 'Y' : 'G';

    // Muted frames are dropped without an answer and not counted, so the mute lasts until the job
    // ends.
    if (m_opt.muteAfterFrames >= 0 && job.framesAccepted >= m_opt.muteAfterFrames) {
        m_buf.clear();
        return;
    }
    auto planned = m_opt.rejectFrame.find(m_frame);
    // Comes before the checksum test, so an intact frame is refused too. The position doesn't
    // advance, and the next frame is held against the same entry: with a count of 2, the third try
    // is judged by its checksum.
    if (planned != m_opt.rejectFrame.end() && m_rejected[m_frame] < planned->second) {
        ++m_rejected[m_frame];
        ++job.framesRejected;
        link.Send(&m_opt.rejectByte, 1, static_cast<uint64_t>(m_opt.replyDelayMs) * 1000u, m_baud);
        m_buf.clear();
        return;
    }
    if (!crcOk) {
        ++job.crcErrors;
        ++job.framesRejected;
        const uint8_t nak = 'N';
        link.Send(&nak, 1, static_cast<uint64_t>(m_opt.replyDelayMs) * 1000u, m_baud);
        m_buf.clear();
        return;
    }
    // Frames are taken in order: the image grows at its end.
    if (m_opt.keepImages) {
        job.image.insert(job.image.end(), m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(payload));
    }
    // The offset is the size before this frame: 0, 256, 512 and so on for full blocks. The size
    // grows even when the image itself isn't kept.
    if (m_sink) m_sink->ImageBytes(job.imageSize, m_buf.data(), payload);
    job.imageSize += payload;
    m_buf.clear();
    ++m_frame;
    if (job.framesAccepted++ == 0) job.firstFrameAtUs = link.NowUs();
    link.Send(&ack, 1, static_cast<uint64_t>(m_opt.replyDelayMs) * 1000u, m_baud);
    // The acknowledgement has already gone out at the job's speed, so the host believes the frame
    // was taken. This comes before the test for the last frame: a limit of 4 on a job of 4 frames
    // leaves it incomplete.
    if (m_opt.restartAfterFrames >= 0 && ++m_accepted >= m_opt.restartAfterFrames) {
        Reset();  // the job is lost
        return;
    }
    // Eight packets of 32 bytes make one block, so 4 blocks are 32 frames in packet mode.
    const uint32_t frames = packets ? m_blocks * 8 : m_blocks;
    if (static_cast<uint32_t>(m_frame) == frames) FinishJob(link);
}

void CradleModel::FinishJob(virt::DeviceLink& link) {
    JobRecord& job = m_jobs.back();
    job.complete = true;
    job.completedAtUs = link.NowUs();
    if (m_transferOpen) {
        m_transferOpen = false;
        if (m_sink) m_sink->EndImage(true);
    }
    if (m_hhu && !job.packetMode) {
        // Must come before Reset, since Answer sends at the current speed. Cradle jobs and packet
        // mode end with the last acknowledgement instead.
        Answer(link, Step::Verify, {0x87}, static_cast<uint64_t>(m_opt.verifyDelayMs) * 1000u);
    }
    // The device restarts into its new firmware, back at 9600 baud.
    Reset();
}

std::vector<uint8_t> CradleModel::Received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

// Runs parallel to Received: entry i is the time of byte i, lost and garbled bytes included. Bytes
// that came in one call share one time.
std::vector<uint64_t> CradleModel::ReceivedTimes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receivedAtUs;
}

// A copy made under the lock, so it stays as it is while the device works on.
std::vector<JobRecord> CradleModel::Jobs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs;
}

size_t CradleModel::JobCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

bool CradleModel::JobComplete(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_jobs.size() && m_jobs[index].complete;
}

JobRecord CradleModel::Job(size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index past the end gives an empty record, not an error.
    return index < m_jobs.size() ? m_jobs[index] : JobRecord{};
}

JobRecord CradleModel::LastJob() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.empty() ? JobRecord{} : m_jobs.back();
}

std::vector<int> CradleModel::BaudHistory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_baudHistory;
}

int CradleModel::LineErrors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lineErrors;
}

}  // namespace vx::sim
