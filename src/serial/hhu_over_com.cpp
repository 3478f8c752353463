// Writes an image into the handheld unit through the cradle's COM port.
#include <algorithm>

#include "serial/vx7k30_upgrade_util.h"

namespace {

// Text of a version report ("P", length, text) that came as `got` bytes of
// `reply`. The length byte never reaches past the bytes that arrived.
std::string VersionReportText(const uint8_t* reply, int got) {
    const int length = reply[1];
    const int available = std::max(0, got - 2);
    return std::string(reinterpret_cast<const char*>(reply + 2), static_cast<size_t>(std::min(length, available)));
}

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverCom() {
    const bool loader = m_nProcedure.load() == 1;
    const int targetBaud = m_usbPort.GetBaudRate();
    std::string text = "Cradle Loader Version: ";
    uint8_t reply[64] = {};
    uint8_t block[258] = {};

    m_bRunning.store(1);

    // Wake-up at 9600 baud.
    if (!EnterUpgradeMode(targetBaud)) return FinishUpgrade(0);

    // Job command, then the cradle loader's version at the target speed.
    const uint8_t job = loader ? 'E' : '8';
    SendByte(job);
    if (ReadByte() != job) return FinishUpgrade(0);
    if (!Pause(500)) return FinishUpgrade(0);
    const int got = m_comPort.Read(reply, 50);
    if (got <= 0 || reply[0] == 0) return FinishUpgrade(0);
    if (reply[0] == 'P') {
        text += VersionReportText(reply, got);
    } else {
        text.append(reinterpret_cast<const char*>(reply), static_cast<size_t>(got));
        m_bShortReports.store(1);  // this unit takes packets and is not verified
    }
    text += "\r\n";
    Log(text);

    if (!Handshake(m_jobWords.set2)) return FinishUpgrade(0);
    if (SwitchBaudRate(targetBaud, true) != 1) return FinishUpgrade(0);

    if (m_bShortReports.load() == 0) {
        text = loader ? "HHU BIOS Version: " : "HHU Loader Version: ";
        const int got2 = m_comPort.Read(reply, 32);
        if (got2 <= 0 || reply[0] != 'P') return FinishUpgrade(0);
        text += VersionReportText(reply, got2);
        text += "\r\n";
        Log(text);
        if (ReadByte() != 'U') return FinishUpgrade(0);
    }

    if (!TransferImage(block)) return FinishUpgrade(0);

    if (m_bShortReports.load() == 1) return FinishUpgrade(1);

    Log(GetFlashVerifyingText());
    uint8_t verdict = 0;
    if (!ReadByteWithin(verdict, 45000) || verdict != 0x87) {
        if (!StopRequested()) Log(GetFlashVerifyErrorText());
        return FinishUpgrade(0);
    }
    return FinishUpgrade(1);
}
