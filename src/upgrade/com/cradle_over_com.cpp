// Writes an image into the cradle itself through its COM port.
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {
constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr int kVersionRead = kFamily.sizes.versionRead;
}  // namespace

void CVX7K30UpgradeUtil::LogVersionText(std::string& text) {
    // Shown as it came, never judged: an empty reply still logs the line.
    const uint32_t start = m_platform.TickMs();
    uint8_t reply[kVersionRead];
    const int got = m_comPort.Read(reply, kVersionRead);
    // A text that filled the read may go on (a longer text, or one padded
    // past the read): what is left of it must not answer the next command.
    if (got == kVersionRead) DropRestOfText(start, static_cast<uint32_t>(CCommPort::ReadTimeoutMs(kVersionRead)));
    if (got > 0) text += PlainVersionText(reply, static_cast<size_t>(got));
    text += "\r\n";
    Log(text);
}

int CVX7K30UpgradeUtil::UpgradeCradleOverCom() {
    const vx::ComJob& job = kFamily.Com(kTargetCradle, m_nProcedure.load());
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text;
    uint8_t block[kFamily.sizes.frame] = {};

    m_bRunning.store(1);

    if (job.biosVersionFirst) {
        // The BIOS version, asked for at 9600 baud; shown, never judged.
        DropStaleInput();
        SendByte(kFamily.com.versionQuery);
        if (!Pause(kFamily.waits.biosPause)) return FailJob(vx::JobStep::Interrupted);
        text += job.cradleVersion;
        LogVersionText(text);
    }

    if (!EnterJob(job.command, targetBaud)) return FinishUpgrade(0);  // the step is noted

    if (job.cradleVersionAfter) {
        if (!Pause(kFamily.waits.versionPause)) return FailJob(vx::JobStep::Interrupted);
        text += job.cradleVersion;
        LogVersionText(text);
    }
    // Word set 1 for a boot loader job, set 2 for an application job.
    if (!Handshake(job.wordSet == 1 ? m_jobWords.set1 : m_jobWords.set2, vx::JobStep::CradleHandshakeRefused)) {
        return FinishUpgrade(0);  // the step is noted
    }

    if (const int switched = SwitchBaudRate(targetBaud, true); switched != 1) {
        return switched == kSpeedRefused ? FinishUpgrade(0) : FailJob(vx::JobStep::CradleLineSpeedUnconfirmed);
    }

    if (!TransferImage(block)) return FinishUpgrade(0);  // the step is noted
    return FinishUpgrade(1);
}
