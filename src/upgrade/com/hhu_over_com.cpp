// Writes an image into the handheld unit through the cradle's COM port.
#include <algorithm>

#include "engine/device_text.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {

// Text of a version report ("P", length, text) as it came. The length byte
// never reaches past the bytes that arrived.
std::string VersionReportText(const std::string& reply) {
    const size_t length = reply.size() > 1 ? static_cast<uint8_t>(reply[1]) : 0;
    const size_t available = reply.size() > 2 ? reply.size() - 2 : 0;
    return vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(reply.data()) + 2, std::min(length, available));
}

// Windows of the two version reads: the port's read time-out for 50 and for
// 32 bytes.
constexpr uint32_t kLoaderVersionWindowMs = 1000 + 100 * 50;
constexpr uint32_t kUnitVersionWindowMs = 1000 + 100 * 32;

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverCom() {
    const bool loader = m_nProcedure.load() == kFirmwareLoader;
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text = "Cradle Loader Version: ";
    uint8_t block[258] = {};

    m_bRunning.store(1);

    // Wake-up at 9600 baud and the job command, then the cradle loader's
    // version at the target speed.
    if (const vx::JobStep failed = EnterJob(loader ? 'E' : '8', targetBaud); failed != vx::JobStep::None) {
        return FailJob(failed);
    }
    if (!Pause(500)) return FailJob(vx::JobStep::Interrupted);
    const uint32_t windowStart = m_platform.TickMs();
    const std::string reply = ReadVersionReply(kLoaderVersionWindowMs, 50);
    if (reply.empty() || reply[0] == 0) return FailJob(vx::JobStep::NoVersionText);
    if (reply[0] == 'P') {
        text += VersionReportText(reply);
        // The device may count on the whole read window before the
        // handshake, as when the report was read in one piece. Whatever
        // comes in it after the report (the zero bytes that pad the report
        // to the 50 bytes of the read) is dropped before the first word.
        const uint32_t spent = m_platform.TickMs() - windowStart;
        if (spent < kLoaderVersionWindowMs && !Pause(kLoaderVersionWindowMs - spent)) {
            return FailJob(vx::JobStep::Interrupted);
        }
    } else {
        // A text that filled the read may go on: what is left of it must
        // not answer the handshake.
        if (reply.size() == 50) DropRestOfText(windowStart, kLoaderVersionWindowMs);
        text += PlainVersionText(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        m_bShortReports.store(1);  // this unit takes packets and is not verified
    }
    text += "\r\n";
    Log(text);

    if (!Handshake(m_jobWords.set2)) return FailJob(vx::JobStep::HandshakeRefused);
    if (SwitchBaudRate(targetBaud, true) != 1) return FailJob(vx::JobStep::LineSpeedUnconfirmed);

    if (m_bShortReports.load() == 0) {
        text = loader ? "HHU BIOS Version: " : "HHU Loader Version: ";
        const std::string unit = ReadVersionReply(kUnitVersionWindowMs, 1);
        if (unit.empty() || unit[0] != 'P') return FailJob(vx::JobStep::NoUnitVersion);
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
    if (!ReadByteWithin(verdict, 45000) || verdict != 0x87) {
        if (!StopRequested()) Log(GetFlashVerifyErrorText());
        return FailJob(vx::JobStep::ImageNotConfirmed);
    }
    m_imageConfirmed.store(true);
    return FinishUpgrade(1);
}
