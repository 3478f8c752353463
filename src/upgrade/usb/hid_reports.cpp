// The HID report layer of the USB path: output reports of 34 or 65 bytes,
// input reports of 33, the report-size probe, and the waits of the exchange.
//
// Every wait is bounded. The replies of one step (from a report written to
// the reply that moves the exchange on) get the reply time-out in all, also
// while the cradle is off the bus and however many reports that do not move
// it on come meanwhile; writes get the same bound; the probe, the final code
// and the cradle's return keep their own times. A reply already there before
// a report is written is thrown away: it answers something earlier.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/device_text.h"
#include "upgrade/usb/usb_exchange.h"

namespace {

constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr const vx::UsbBytes& kBytes = kFamily.usbBytes;
constexpr int kShortReport = kFamily.sizes.shortReport;
constexpr int kLongReport = kFamily.sizes.longReport;
constexpr int kBlockSize = kFamily.sizes.block;
constexpr int kShortData = kFamily.sizes.shortReportData;
constexpr int kLongData = kFamily.sizes.longReportData;
constexpr int kShortReportsPerBlock = kBlockSize / kShortData;
constexpr int kLongReportsPerBlock = kBlockSize / kLongData;
// How often a closed port is looked at while the cradle is off the bus, and
// the pause after a read that failed at once (no busy loop on a dead node).
constexpr uint32_t kPollMs = 20;
// Slices of the wait for the cradle's return, so a stop request ends it.
constexpr int kReturnSliceMs = 50;

// Whether `code` is one of the replies the exchange acts on.
bool IsExchangeReply(uint8_t code) {
    for (uint8_t known : {kBytes.replyCradleVersion, kBytes.replyUnitVersion, kBytes.replyWantsBegin,
                          kBytes.replyWantsLength, kBytes.replyWantsData, kBytes.replyRefused}) {
        if (code == known) return true;
    }
    return false;
}

void PutLittleEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool CVX7K30UpgradeUtil::WriteReport(const uint8_t* report, int length) {
    if (!m_usbPort.IsValid()) return false;
    const int limit = static_cast<int>(std::min<uint32_t>(m_usbReplyTimeoutMs.load(), INT_MAX));
    return m_usbPort.WriteWithin(report, length, limit) == length;
}

bool CVX7K30UpgradeUtil::WriteCommand34(uint8_t cmd) {
    uint8_t report[kShortReport] = {kBytes.reportId, cmd};
    return WriteReport(report, kShortReport);
}

bool CVX7K30UpgradeUtil::WriteCommand65(uint8_t cmd) {
    uint8_t report[kLongReport] = {kBytes.reportId, cmd};
    return WriteReport(report, kLongReport);
}

bool CVX7K30UpgradeUtil::ProbeCommand65(uint8_t cmd) {
    // A cradle that takes only short reports may refuse this one or let it
    // hang: the reply alone decides.
    uint8_t report[kLongReport] = {kBytes.reportId, cmd};
    if (m_usbPort.IsValid()) m_usbPort.WriteWithin(report, kLongReport, kProbeTimeoutMs);
    return true;
}

bool CVX7K30UpgradeUtil::WriteLength34(uint32_t count) {
    uint8_t report[kShortReport] = {kBytes.reportId, kBytes.lengthCommand};
    PutLittleEndian32(report + 2, count);
    return WriteReport(report, kShortReport);
}

bool CVX7K30UpgradeUtil::WriteLength65(uint32_t count) {
    uint8_t report[kLongReport] = {kBytes.reportId, kBytes.lengthCommand};
    PutLittleEndian32(report + 2, count);
    return WriteReport(report, kLongReport);
}

bool CVX7K30UpgradeUtil::WriteData34(const uint8_t* data) {
    uint8_t report[kShortReport] = {kBytes.reportId, kBytes.dataCommand};
    std::memcpy(report + 2, data, kShortData);
    return WriteReport(report, kShortReport);
}

bool CVX7K30UpgradeUtil::WriteData65(const uint8_t* data) {
    uint8_t report[kLongReport] = {kBytes.reportId};
    std::memcpy(report + 1, data, kLongData);
    return WriteReport(report, kLongReport);
}

bool CVX7K30UpgradeUtil::ReadReply(uint8_t* buffer, int* count) {
    if (count) *count = 0;
    if (!m_usbPort.IsValid()) return false;
    const int n = m_usbPort.ReadWithin(buffer, kInputReportSize, kProbeTimeoutMs);
    if (count) *count = n;
    return n == kInputReportSize && buffer[0] == kBytes.reportId;
}

int CVX7K30UpgradeUtil::WaitReply(uint8_t* buffer, uint32_t stepStartMs) {
    const bool got = RetryWithin(stepStartMs, m_usbReplyTimeoutMs.load(), [&](uint32_t leftMs) {
        if (!m_usbPort.IsValid()) {
            // Removed: the message handler opens the port again when the
            // cradle comes back.
            Pause(kPollMs);
            return false;
        }
        const uint32_t before = m_platform.TickMs();
        const int n =
            m_usbPort.ReadWithin(buffer, kInputReportSize, static_cast<int>(std::min<uint32_t>(leftMs, INT_MAX)));
        if (n == kInputReportSize && buffer[0] == kBytes.reportId) return true;
        // A failed or empty read is no report; one that failed at once is
        // not tried again at once.
        if (n <= 0 && m_platform.TickMs() - before < kPollMs) Pause(kPollMs);
        return false;
    });
    return got ? buffer[1] : -1;
}

bool CVX7K30UpgradeUtil::AwaitVerdict(UsbExchange& x, const vx::UsbJob& job) {
    // The verdict wait (45 s) from the last block's acknowledgement for the unit to write and
    // check the image. Reports that are no verdict are read past: the
    // acknowledgement said again, a version text, a report that is not
    // one of 33 bytes with ID 0x00.
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (StopRequested()) return false;
        const uint32_t spent = m_platform.TickMs() - start;
        if (spent >= static_cast<uint32_t>(kFinalCodeTimeoutMs)) {
            Log(GetTimeOutText());
            NoteFailure(vx::JobStep::ImageNotConfirmed);
            return false;
        }
        if (!m_usbPort.IsValid()) {
            // Whatever the unit did, nobody will hear of it.
            Log(GetTimeOutText());
            NoteFailure(vx::JobStep::RemovedBeforeVerdict);
            return false;
        }
        uint8_t report[kInputReportSize] = {};
        const int n = m_usbPort.ReadWithin(report, kInputReportSize,
                                           static_cast<int>(static_cast<uint32_t>(kFinalCodeTimeoutMs) - spent));
        if (n != kInputReportSize || report[0] != kBytes.reportId) {
            if (n <= 0 && m_platform.TickMs() - start - spent < kPollMs) Pause(kPollMs);
            continue;
        }
        switch (report[1]) {
            case kBytes.verdictGood:
                m_imageConfirmed.store(true);
                return true;
            case kBytes.replyWantsData:
                break;  // the last block's acknowledgement, said again
            case kBytes.replyCradleVersion:
            case kBytes.replyUnitVersion: {
                const char* prefix = report[1] == kBytes.replyCradleVersion ? job.cradleVersion : job.unitVersion;
                if (prefix && x.versionLines < UsbExchange::kMaxVersionLines) {
                    ++x.versionLines;
                    LogVersionReply(prefix, report);
                }
                break;
            }
            case kBytes.replyWantsBegin:
            case kBytes.replyWantsLength:
                // It asks for the begin command or the length: it started
                // its reception over and holds what it holds.
                Log(GetTransferDataErrorText());
                NoteFailure(vx::JobStep::TransferRestarted, x.blocks, x.blocks);
                return false;
            default:
                Log(GetTransferDataErrorText());
                NoteFailure(vx::JobStep::VerifyWrongReply, report[1]);
                return false;
        }
    }
}

void CVX7K30UpgradeUtil::DelayOneMillisecond() {
    // At least 1 ms on the high-resolution counter. It sleeps rather than
    // spins: a job must not cost a whole processor, and several jobs run
    // side by side.
    m_platform.PauseUs(1000);
}

bool CVX7K30UpgradeUtil::WaitForReturn() {
    // Only an arrival from now on counts.
    m_hArrivalEvent->Reset();
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (StopRequested()) return false;
        const uint32_t elapsed = m_platform.TickMs() - start;
        if (elapsed >= static_cast<uint32_t>(kReturnTimeoutMs)) return false;
        const int slice = std::min(kReturnSliceMs, kReturnTimeoutMs - static_cast<int>(elapsed));
        if (m_hArrivalEvent->Wait(slice)) return true;
    }
}

void CVX7K30UpgradeUtil::DropQueuedReports() {
    m_usbPort.Purge(true, false);
}

void CVX7K30UpgradeUtil::BeginStep(UsbExchange& x) {
    x.stepStartMs = m_platform.TickMs();
    x.stepReplies = 0;
    x.versionLines = 0;
}

bool CVX7K30UpgradeUtil::NextReply(UsbExchange& x) {
    std::memset(x.reply, 0, sizeof x.reply);
    if (WaitReply(x.reply, x.stepStartMs) >= 0) {
        ++x.stepReplies;
        return true;
    }
    if (StopRequested()) return false;
    if (x.askedAgain != 0) {
        // It asked for a command again that is not sent twice, and did not
        // go on.
        NoteFailure(x.askedAgain == 1   ? vx::JobStep::CommandOneAskedAgain
                    : x.askedAgain == 2 ? vx::JobStep::BeginAskedAgain
                                        : vx::JobStep::LengthAskedAgain);
    } else {
        NoteFailure(x.stepReplies == 0 ? vx::JobStep::ReplyTimeout : vx::JobStep::NoReplyThatMovesOn);
    }
    return false;
}

bool CVX7K30UpgradeUtil::MaySend(UsbExchange& x, vx::JobStep repeated) {
    int& sent = x.sends[x.state];
    if (sent >= UsbExchange::kMaxSends) {
        Log(GetTimeOutText());
        NoteFailure(repeated, sent + 1);
        return false;
    }
    ++sent;
    return true;
}

bool CVX7K30UpgradeUtil::MayAwaitReturn(UsbExchange& x) {
    if (x.returns >= UsbExchange::kMaxSends) {
        Log(GetTimeOutText());
        NoteFailure(vx::JobStep::CradleRestartedAgain, x.returns + 1);
        return false;
    }
    ++x.returns;
    return true;
}

void CVX7K30UpgradeUtil::LogStepVersion(UsbExchange& x, const char* prefix) {
    if (x.versionLines >= UsbExchange::kMaxVersionLines) return;
    ++x.versionLines;
    LogVersionReply(prefix, x.reply);
}

int CVX7K30UpgradeUtil::ProbeReportSize(uint8_t cmd, UsbExchange& x) {
    DropQueuedReports();
    ProbeCommand65(cmd);
    BeginStep(x);
    int got = 0;
    if (ReadReply(x.reply, &got)) {
        // Long reports; the first reply is in.
        x.stepReplies = 1;
        if (!IsExchangeReply(x.reply[1])) {
            NoteProbe("65-byte reports, chosen on a first reply of code 0x%02x, which is no reply of this exchange",
                      x.reply[1]);
        }
        return 1;
    }
    // Short reports. A reply that came malformed or too late is dropped,
    // and a failure of the job says how the size was chosen.
    if (got > 0) {
        NoteProbe("34-byte reports, chosen because the answer to the 65-byte probe was no valid report (%d bytes)",
                  got);
    } else if (uint8_t late[kInputReportSize];
               m_usbPort.IsValid() && m_usbPort.ReadWithin(late, kInputReportSize, 0) > 0) {
        NoteProbe("34-byte reports, chosen because the answer to the 65-byte probe came after %d ms", kProbeTimeoutMs);
    }
    DropQueuedReports();
    if (!WriteCommand34(cmd)) {
        NoteFailure(vx::JobStep::ProbeNotSent);
        return 0;
    }
    BeginStep(x);
    if (!NextReply(x)) return 0;
    m_bShortReports.store(1);
    return 1;
}

int CVX7K30UpgradeUtil::SendData(UsbExchange& x, const vx::UsbJob& job) {
    if (x.reportIndex == 0) {
        ++x.block;
        if (x.block > x.blocks) {
            // With 65-byte reports the handheld unit says whether it holds
            // the image; otherwise the answer to the last data ends it.
            const bool verdict = job.unitVerdict && m_bShortReports.load() == 0;
            x.state = !verdict || AwaitVerdict(x, job) ? 5 : 6;
            return 1;
        }
        std::memset(x.data, 0, sizeof x.data);
        // Only the last block may be short, and only by what the size says:
        // an image that changed under the job must not go out padded.
        const int expected = vx::BlockBytes(x.block, x.blocks, x.imageSize);
        if (m_file.Read(x.data, kBlockSize) != expected) {
            Log(GetTransferDataErrorText());
            NoteFailure(vx::JobStep::ImageReadShort);
            x.state = 6;
            return 1;
        }
        BlockProgress(x.block, x.blocks);
    }
    // Each 32-byte report is answered; the four quarters of a block are
    // answered once, so nothing is dropped between them.
    DropQueuedReports();
    auto notSent = [this, &x] {
        NoteFailure(vx::JobStep::DataNotSent, x.block, x.blocks);
        return 0;
    };
    if (m_bShortReports.load() == 1) {
        if (!WriteData34(x.data + kShortData * x.reportIndex)) return notSent();
        if (++x.reportIndex == kShortReportsPerBlock) x.reportIndex = 0;
    } else {
        for (; x.reportIndex < kLongReportsPerBlock; ++x.reportIndex) {
            if (!WriteData65(x.data + kLongData * x.reportIndex)) return notSent();
            DelayOneMillisecond();
        }
        x.reportIndex = 0;
    }
    x.written = 4;
    x.askedAgain = 0;
    BeginStep(x);
    x.awaiting = true;
    return 1;
}

void CVX7K30UpgradeUtil::LogVersionReply(const char* prefix, const uint8_t* reply) {
    // At most the 30 characters the report holds, shown escaped.
    size_t n = std::min<size_t>(reply[2], kInputReportSize - 3);
    // A length past the text counts the zero bytes that pad it: not shown.
    while (n > 0 && reply[3 + n - 1] == 0x00) --n;
    std::string text = prefix;
    text += vx::EscapeDeviceText(reply + 3, n);
    text += "\r\n";
    Log(text);
}
