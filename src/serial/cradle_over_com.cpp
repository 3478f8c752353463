// Writes an image into the cradle itself through its COM port.
#include "serial/vx7k30_upgrade_util.h"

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
        const int got = m_comPort.Read(reply, 50);
        if (got > 0) text.append(reinterpret_cast<const char*>(reply), static_cast<size_t>(got));
        text += "\r\n";
        Log(text);
    }

    SendByte('1');
    if (!Pause(20) || ReadByte() != '2') return FinishUpgrade(0);
    if (SwitchBaudRate(targetBaud, false) < 0) return FinishUpgrade(0);

    const uint8_t job = loader ? '9' : 'C';
    SendByte(job);
    if (ReadByte() != job) return FinishUpgrade(0);

    if (!loader) {
        if (!Pause(500)) return FinishUpgrade(0);
        text += "Cradle Loader Version: ";
        const int got = m_comPort.Read(reply, 50);
        if (got > 0) text.append(reinterpret_cast<const char*>(reply), static_cast<size_t>(got));
        text += "\r\n";
        Log(text);
        if (!Handshake(m_jobWords.set2)) return FinishUpgrade(0);
    } else if (!Handshake(m_jobWords.set1)) {
        return FinishUpgrade(0);
    }

    if (SwitchBaudRate(targetBaud, true) != 1) return FinishUpgrade(0);

    const int blocks = static_cast<int>((static_cast<int64_t>(m_file.GetSize()) + 255) / 256);
    if (!AnnounceImageSize(static_cast<uint32_t>(blocks) * 256u)) {
        if (StopRequested()) return FinishUpgrade(0);
        Log(GetWrongAppFileText());
        return FinishUpgrade(0);
    }
    Log(GetUpdatingText());
    if (!TransferImage(blocks, block)) return FinishUpgrade(0);
    return FinishUpgrade(1);
}
