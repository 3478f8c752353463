// Line-speed switch and handshake of the COM dialogue.
#include "serial/vx7k30_upgrade_util.h"

namespace {
constexpr const char kHandshakeFailed[] = "Error4:handshake failed!\r\n";
constexpr const char kHandshakeUnsupported[] = "Error:Cradle Bootloader Can't Support Handshake!\r\n";
}  // namespace

// Speeds without a case of their own, 9600 among them, get '2'.
uint8_t CVX7K30UpgradeUtil::BaudCode(int rate) {
    switch (rate) {
        case 19200: return '3';
        case 38400: return '4';
        case 57600: return 'e';
        case 115200: return 'f';
        default: return '2';
    }
}

// The code and its echo travel at the old speed; the local port changes only afterwards. Returns 1
// on success, 0 on a wrong echo or a speed the port cannot run, and -1 when a Pause fails or no
// echo is read.
int CVX7K30UpgradeUtil::SwitchBaudRate(int rate, bool confirm) {
    const uint8_t code = BaudCode(rate);
    SendByte(code);
    if (!Pause(50)) return -1;
    if (confirm) {
        const int echo = ReadByte();
        if (echo < 0) return -1;
        if (echo != code) return 0;
    }
    if (m_comPort.IsValid()) {
        const int target = m_usbPort.GetBaudRate();
        m_comPort.SetBaudRate(target);
        // A port that cannot run at the speed the device now runs at can
        // only lose the rest of the dialogue: end here, not after time-outs.
        if (!m_comPort.ApplyBaudRate(target)) return 0;
    }
    if (!Pause(10)) return -1;
    return 1;
}

// Each word goes out low byte first, 0x1A2B3C4D as 4D 3C 2B 1A, and must be answered with '1'
// before the next one is sent.
int CVX7K30UpgradeUtil::Handshake(const std::array<uint32_t, 3>& words) {
    for (uint32_t word : words) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        m_comPort.Write(bytes, 4);
        if (!Pause(30)) return 0;
        uint8_t reply = 0;
        // A single read, unlike ReadByte: silence counts as 0 and ends the handshake with the
        // unsupported text.
        if (m_comPort.Read(&reply, 1) != 1) reply = 0;
        if (reply == '1') continue;
        Log(reply == '2' ? kHandshakeFailed : kHandshakeUnsupported);
        return 0;
    }
    return 1;
}

int CVX7K30UpgradeUtil::EnterUpgradeMode(int targetBaud) {
    SendByte('1');
    if (!Pause(20) || ReadByte() != '2') return 0;
    // SwitchBaudRate's -1 would count as true, hence the comparison with 1.
    return SwitchBaudRate(targetBaud, false) == 1 ? 1 : 0;
}
