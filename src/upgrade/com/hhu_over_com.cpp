// Writes an image into the handheld unit through the cradle's COM port.
#include <algorithm>

#include "engine/device_text.h"
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {

constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;

// Text of a version report ("P", length, text) as it came. The length byte
// never reaches past the bytes that arrived.
std::string VersionReportText(const std::string& reply) {
    const size_t length = reply.size() > 1 ? static_cast<uint8_t>(reply[1]) : 0;
    const size_t available = reply.size() > 2 ? reply.size() - 2 : 0;
    return vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(reply.data()) + 2, std::min(length, available));
}

// The first version read takes up to this many bytes.
constexpr size_t kLoaderVersionRead = kFamily.sizes.versionRead;
// Windows of the two version reads: the port's read time-out for the first
// read's bytes and for the handheld unit's padded report.
const uint32_t kLoaderVersionWindowMs = static_cast<uint32_t>(CCommPort::ReadTimeoutMs(kFamily.sizes.versionRead));
const uint32_t kUnitVersionWindowMs = static_cast<uint32_t>(CCommPort::ReadTimeoutMs(kFamily.sizes.unitReport));

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverCom() {
    const vx::ComJob& job = kFamily.Com(kTargetHhu, m_nProcedure.load());
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text = job.cradleVersion;
    uint8_t block[kFamily.sizes.frame] = {};

    m_bRunning.store(1);

    // Wake-up at 9600 baud and the job command, then the cradle loader's
    // version at the target speed.
    if (!EnterJob(job.command, targetBaud)) return FinishUpgrade(0);  // the step is noted
    if (!Pause(kFamily.waits.versionPause)) return FailJob(vx::JobStep::Interrupted);
    const uint32_t windowStart = m_platform.TickMs();
    const std::string reply = ReadVersionReply(kLoaderVersionWindowMs, static_cast<int>(kLoaderVersionRead));
    if (reply.empty() || reply[0] == 0) return FailJob(vx::JobStep::NoVersionText);
    if (static_cast<uint8_t>(reply[0]) == kFamily.com.versionReport) {
        text += VersionReportText(reply);
        // The device counts on the report being read in one piece of 50
        // bytes: a report padded to them ends the read, and the handshake
        // follows at once; after a shorter one the read ran out its window.
        // Whatever came after the report is dropped before the first word.
        if (!FinishVersionRead(reply.size(), kLoaderVersionRead, windowStart, kLoaderVersionWindowMs)) {
            return FailJob(vx::JobStep::Interrupted);
        }
    } else {
        // A text that filled the read may go on: what is left of it must
        // not answer the handshake.
        if (reply.size() == kLoaderVersionRead) DropRestOfText(windowStart, kLoaderVersionWindowMs);
        text += PlainVersionText(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        m_bShortReports.store(1);  // this unit takes packets and is not verified
    }
    text += "\r\n";
    Log(text);

    if (!Handshake(job.wordSet == 1 ? m_jobWords.set1 : m_jobWords.set2, vx::JobStep::HandshakeRefused)) {
        return FinishUpgrade(0);  // the step is noted
    }
    if (const int switched = SwitchBaudRate(targetBaud, true); switched != 1) {
        return switched == kSpeedRefused ? FinishUpgrade(0) : FailJob(vx::JobStep::LineSpeedUnconfirmed);
    }

    if (m_bShortReports.load() == 0) {
        text = job.unitVersion;
        const std::string unit = ReadVersionReply(kUnitVersionWindowMs, 1);
        if (unit.empty() || static_cast<uint8_t>(unit[0]) != kFamily.com.versionReport) {
            return FailJob(vx::JobStep::NoUnitVersion);
        }
        text += VersionReportText(unit);
        text += "\r\n";
        Log(text);
        // Whatever followed the report is still waiting to be read: its
        // padding, then "U".
        if (!AwaitUnitReady(unit.size())) return FinishUpgrade(0);  // the step is noted
    }

    if (!TransferImage(block)) return FinishUpgrade(0);  // the step is noted

    if (m_bShortReports.load() == 1) return FinishUpgrade(1);

    Log(GetFlashVerifyingText());
    uint8_t verdict = 0;
    const bool came = ReadByteWithin(verdict, kFamily.waits.verdict) == 1;
    if (!came || verdict != kFamily.com.verdictGood) {
        if (!StopRequested()) Log(GetFlashVerifyErrorText());
        return came ? FailJob(vx::JobStep::VerifyWrongReply, verdict) : FailJob(vx::JobStep::ImageNotConfirmed);
    }
    m_imageConfirmed.store(true);
    return FinishUpgrade(1);
}
