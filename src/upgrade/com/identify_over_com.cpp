// Asks the cradle for its BIOS version through its COM port, as a boot
// loader job does before its entry command, and sends nothing after it: the
// cradle stays as it was, the line at 9600 baud.
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {
constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr int kVersionRead = kFamily.sizes.versionRead;
}  // namespace

int CVX7K30UpgradeUtil::FinishIdentify(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_identified = text;
    }
    if (text.empty()) {
        const uint32_t window =
            m_job.link == vx::LinkKind::Usb
                ? 2 * kFamily.waits.probe
                : kFamily.waits.biosPause + static_cast<uint32_t>(CCommPort::ReadTimeoutMs(kVersionRead));
        return StopRequested() ? FailJob(vx::JobStep::Interrupted)
                               : FailJob(vx::JobStep::NoIdentifyReply, static_cast<int>(window));
    }
    Log(std::string(vx::family_text::kCradleBios) + text + "\r\n");
    return FinishUpgrade(1);
}

int CVX7K30UpgradeUtil::IdentifyCradleOverCom() {
    m_bRunning.store(1);
    m_serialLink.DropStaleInput();
    m_serialLink.SendByte(kFamily.com.versionQuery);
    if (!Pause(kFamily.waits.biosPause)) return FailJob(vx::JobStep::Interrupted);
    // One read of the query's window, as the boot loader job reads it.
    const uint32_t start = m_platform.TickMs();
    uint8_t reply[kVersionRead];
    const int got = m_serialLink.Read(reply, kVersionRead);
    // A text that filled the read may go on: read past it before the port
    // closes, so nothing of it waits for the next job.
    if (got == kVersionRead) DropRestOfText(start, static_cast<uint32_t>(CCommPort::ReadTimeoutMs(kVersionRead)));
    std::string text = got > 0 ? PlainVersionText(reply, static_cast<size_t>(got)) : std::string();
    // Zero bytes alone still say the cradle answered.
    if (got > 0 && text.empty()) text = "(empty)";
    return FinishIdentify(text);
}
