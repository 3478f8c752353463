// Writes an image into the cradle itself through its COM port.
#include "upgrade/vx7k30_upgrade_util.h"

void CVX7K30UpgradeUtil::LogVersionText(std::string& text) {
    // Shown as it came, never judged: an empty reply still logs the line.
    const uint32_t start = m_platform.TickMs();
    uint8_t reply[50];
    const int got = m_comPort.Read(reply, 50);
    // A text that filled the read may go on (a longer text, or one padded
    // past the read): what is left of it must not answer the next command.
    if (got == 50) DropRestOfText(start, static_cast<uint32_t>(CCommPort::ReadTimeoutMs(50)));
    if (got > 0) text += PlainVersionText(reply, static_cast<size_t>(got));
    text += "\r\n";
    Log(text);
}

int CVX7K30UpgradeUtil::UpgradeCradleOverCom() {
    const bool loader = m_nProcedure.load() == kFirmwareLoader;
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text;
    uint8_t block[258] = {};

    m_bRunning.store(1);

    if (loader) {
        // The BIOS version, asked for at 9600 baud; shown, never judged.
        DropStaleInput();
        SendByte('0');
        if (!Pause(200)) return FailJob(vx::JobStep::Interrupted);
        text += "Cradle BIOS Version: ";
        LogVersionText(text);
    }

    if (!EnterJob(loader ? '9' : 'C', targetBaud)) return FinishUpgrade(0);  // the step is noted

    if (!loader) {
        if (!Pause(500)) return FailJob(vx::JobStep::Interrupted);
        text += "Cradle Loader Version: ";
        LogVersionText(text);
    }
    // Word set 1 for a boot loader job, set 2 for an application job.
    if (!Handshake(loader ? m_jobWords.set1 : m_jobWords.set2, vx::JobStep::CradleHandshakeRefused)) {
        return FinishUpgrade(0);  // the step is noted
    }

    if (const int switched = SwitchBaudRate(targetBaud, true); switched != 1) {
        return switched == kSpeedRefused ? FinishUpgrade(0) : FailJob(vx::JobStep::CradleLineSpeedUnconfirmed);
    }

    if (!TransferImage(block)) return FinishUpgrade(0);  // the step is noted
    return FinishUpgrade(1);
}
