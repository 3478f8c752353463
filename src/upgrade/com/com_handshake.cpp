// Line-speed switch and handshake of the COM dialogue.
#include <algorithm>

#include "engine/device_text.h"
#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {
constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr const vx::ComBytes& kBytes = kFamily.com;
constexpr const char kHandshakeFailed[] = "Error4:handshake failed!\r\n";
constexpr const char kHandshakeUnsupported[] = "Error:Cradle Bootloader Can't Support Handshake!\r\n";
// The handheld unit's version report is read in one piece of this many bytes
// by the host its units are built for: they pad it to this size.
constexpr size_t kUnitReportSize = kFamily.sizes.unitReport;
// A gap this long on the line ends a text that ran past its read.
constexpr uint32_t kTextGapMs = kFamily.waits.textGap;
}  // namespace

uint8_t CVX7K30UpgradeUtil::BaudCode(int rate) {
    switch (rate) {
        case 19200:
            return kBytes.speed19200;
        case 38400:
            return kBytes.speed38400;
        case 57600:
            return kBytes.speed57600;
        case 115200:
            return kBytes.speed115200;
        default:
            return kBytes.speedDefault;
    }
}

CVX7K30UpgradeUtil::SpeedResult CVX7K30UpgradeUtil::SwitchBaudRate(int rate, bool confirm) {
    const uint8_t code = BaudCode(rate);
    if (confirm) m_serialLink.DropStaleInput();
    m_serialLink.SendByte(code);
    if (!Pause(kFamily.waits.speedPause)) return SpeedResult::NoEcho;
    if (confirm) {
        const int echo = ReadByte();
        if (echo < 0) return SpeedResult::NoEcho;
        if (echo != code) return SpeedResult::WrongEcho;
    }
    if (m_serialLink.IsOpen()) {
        const int target = m_usbPort.GetBaudRate();
        // A port that cannot run at the speed the device now runs at can
        // only lose the rest of the dialogue: end here, not after time-outs.
        // The device did answer: the port (its adapter) is what refused.
        if (!m_serialLink.FollowSpeed(target)) {
            NoteFailure(vx::FailedStep{vx::JobStep::LineSpeedRefused, {target, 0}, m_serialLink.PortName()});
            return SpeedResult::Refused;
        }
    }
    if (!Pause(kFamily.waits.speedSettle)) return SpeedResult::NoEcho;
    return SpeedResult::Switched;
}

int CVX7K30UpgradeUtil::Handshake(const std::array<uint32_t, 3>& words, vx::JobStep refused) {
    int number = 0;
    for (uint32_t word : words) {
        ++number;
        const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        m_serialLink.DropStaleInput();
        m_serialLink.WriteSecret(bytes, 4);
        if (!Pause(kFamily.waits.wordPause)) return 0;
        uint8_t reply = 0;
        const bool came = m_serialLink.Read(&reply, 1) == 1;
        if (came && reply == kBytes.wordAccepted) continue;
        // Nothing, and any byte but "2", get the same text; the step tells
        // them apart.
        Log(came && reply == kBytes.wordRefused ? kHandshakeFailed : kHandshakeUnsupported);
        if (!came) {
            NoteFailure(vx::JobStep::HandshakeUnanswered, number);
        } else if (reply == kBytes.wordRefused) {
            NoteFailure(refused);
        } else {
            NoteFailure(vx::JobStep::HandshakeWrongReply, number, reply);
        }
        return 0;
    }
    return 1;
}

int CVX7K30UpgradeUtil::EnterUpgradeMode(int targetBaud) {
    m_serialLink.DropStaleInput();
    m_serialLink.SendByte(kBytes.entry);
    if (!Pause(kFamily.waits.entryPause)) return 0;
    const int reply = ReadByte();
    if (reply < 0) {
        NoteFailure(vx::JobStep::EntryUnanswered);
        return 0;
    }
    if (reply != kBytes.entryReply) {
        // Something answered: not a matter of power or cable.
        NoteFailure(vx::JobStep::EntryWrongReply, reply);
        return 0;
    }
    // Without confirmation only the port can refuse (noted), or a stop.
    return SwitchBaudRate(targetBaud, false) == SpeedResult::Switched ? 1 : 0;
}

int CVX7K30UpgradeUtil::EnterJob(uint8_t job, int targetBaud) {
    if (!EnterUpgradeMode(targetBaud)) return 0;
    m_serialLink.DropStaleInput();
    m_serialLink.SendByte(job);
    const int echo = ReadByte();
    if (echo < 0) {
        NoteFailure(vx::JobStep::JobCommandUnanswered);
        return 0;
    }
    if (echo != job) {
        NoteFailure(vx::JobStep::JobCommandWrongReply, job, echo);
        return 0;
    }
    return 1;
}

std::string CVX7K30UpgradeUtil::ReadVersionReply(uint32_t windowMs, int unframedMax) {
    const uint32_t start = m_platform.TickMs();
    auto left = [&]() -> int {
        const uint32_t spent = m_platform.TickMs() - start;
        return spent >= windowMs ? 0 : static_cast<int>(windowMs - spent);
    };
    std::string reply;
    uint8_t first = 0;
    if (m_serialLink.ReadWithin(&first, 1, left()) != 1) return reply;
    reply += static_cast<char>(first);
    if (first != kBytes.versionReport) {
        // Unframed text: no length tells where it ends; the window does.
        if (unframedMax > 1) {
            uint8_t rest[256];
            const int want = std::min<int>(unframedMax - 1, static_cast<int>(sizeof rest));
            const int got = m_serialLink.ReadWithin(rest, want, left());
            if (got > 0) reply.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(got));
        }
        return reply;
    }
    uint8_t length = 0;
    if (m_serialLink.ReadWithin(&length, 1, left()) != 1) return reply;
    reply += static_cast<char>(length);
    // The report is complete when its length says so: nothing after it is
    // taken, so the next step reads what follows.
    uint8_t body[255];
    int got = 0;
    while (got < length) {
        const int wait = left();
        if (wait <= 0) break;
        const int n = m_serialLink.ReadWithin(body + got, length - got, wait);
        if (n <= 0) break;
        got += n;
    }
    reply.append(reinterpret_cast<const char*>(body), static_cast<size_t>(got));
    return reply;
}

bool CVX7K30UpgradeUtil::FinishVersionRead(size_t have, size_t readSize, uint32_t windowStart, uint32_t windowMs) {
    auto left = [&]() -> int {
        const uint32_t spent = m_platform.TickMs() - windowStart;
        return spent >= windowMs ? 0 : static_cast<int>(windowMs - spent);
    };
    size_t got = have;
    while (got < readSize && !StopRequested()) {
        const int wait = left();
        if (wait <= 0) break;
        uint8_t rest[64];
        const int n = m_serialLink.ReadWithin(rest, static_cast<int>(std::min(readSize - got, sizeof rest)), wait);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (StopRequested()) return false;
    if (got >= readSize) {
        DropRestOfText(windowStart, windowMs);
    } else if (const int wait = left(); wait > 0 && !Pause(static_cast<uint32_t>(wait))) {
        // The read ended before its window without its bytes (the port went
        // away): the window is still waited out, as the read would have.
        return false;
    }
    return !StopRequested();
}

void CVX7K30UpgradeUtil::DropRestOfText(uint32_t windowStart, uint32_t windowMs) {
    for (;;) {
        const uint32_t spent = m_platform.TickMs() - windowStart;
        if (spent >= windowMs || StopRequested()) return;
        uint8_t rest[64];
        const int wait = static_cast<int>(std::min<uint32_t>(kTextGapMs, windowMs - spent));
        if (m_serialLink.ReadWithin(rest, static_cast<int>(sizeof rest), wait) <= 0) return;
    }
}

int CVX7K30UpgradeUtil::AwaitUnitReady(size_t reportBytes) {
    // The unit sends its report padded with zero bytes to the size of the
    // read, then "U". A quick unit sends "U" right after its text: a "U"
    // where padding is expected ends the padding. A report of that size or
    // longer has no padding.
    size_t padding = reportBytes < kUnitReportSize ? kUnitReportSize - reportBytes : 0;
    for (;;) {
        const int b = ReadByte();
        if (b == 0 && padding > 0) {
            --padding;
            continue;
        }
        if (b == kBytes.unitReady) return 1;
        if (b > 0 && padding > 0) {
            // Neither padding nor "U": the report is not what it seemed, and
            // nothing after it can be trusted to be in step.
            NoteFailure(vx::JobStep::UnitReportNotUnderstood, b);
            return 0;
        }
        NoteFailure(vx::JobStep::UnitNotReady);
        return 0;
    }
}

std::string CVX7K30UpgradeUtil::PlainVersionText(const uint8_t* data, size_t count) {
    while (count > 0 && data[count - 1] == 0x00) --count;
    return vx::EscapeDeviceText(data, count);
}
