// Writes an image into the cradle itself through its COM port.
#include "serial/vx7k30_upgrade_util.h"

void CVX7K30UpgradeUtil::LogVersionText(std::string& text, uint8_t* reply) {
    // Shown as it came, never judged: an empty reply still logs the line.
    const int got = m_comPort.Read(reply, 50);
    if (got > 0) text.append(reinterpret_cast<const char*>(reply), static_cast<size_t>(got));
    text += "\r\n";
    Log(text);
}

int CVX7K30UpgradeUtil::UpgradeCradleOverCom() {
    const bool loader = m_nProcedure.load() == 1;
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text;
    uint8_t reply[64] = {};
    uint8_t block[258] = {};

    m_bRunning.store(1);

    if (loader) {
        // The BIOS version, asked for at 9600 baud; shown, never judged.
        SendByte('0');
        if (!Pause(200)) return FinishUpgrade(0);
        text += "Cradle BIOS Version: ";
        LogVersionText(text, reply);
    }

    if (!EnterUpgradeMode(targetBaud)) return FinishUpgrade(0);

    const uint8_t job = loader ? '9' : 'C';
    SendByte(job);
    if (ReadByte() != job) return FinishUpgrade(0);

    if (!loader) {
        if (!Pause(500)) return FinishUpgrade(0);
        text += "Cradle Loader Version: ";
        LogVersionText(text, reply);
        if (!Handshake(m_jobWords.set2)) return FinishUpgrade(0);
    } else if (!Handshake(m_jobWords.set1)) {
        return FinishUpgrade(0);
    }

    if (SwitchBaudRate(targetBaud, true) != 1) return FinishUpgrade(0);

    if (!TransferImage(block)) return FinishUpgrade(0);
    return FinishUpgrade(1);
}
