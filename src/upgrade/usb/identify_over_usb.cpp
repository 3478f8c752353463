// Asks the cradle for its BIOS version over USB with the boot loader job's
// report-size probe ("0"), and sends nothing after the reply: the cradle
// stays as it was. Each probe's reply gets the probe's time, so a silent
// cradle ends the job within two of them.
#include <algorithm>
#include <cstring>

#include "engine/device_text.h"
#include "upgrade/usb/usb_exchange.h"

namespace {
constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr int kReportSize = kFamily.sizes.inputReport;
// Version text from byte 3 on, its length in byte 2.
constexpr int kTextAt = 3;
}  // namespace

int CVX7K30UpgradeUtil::IdentifyCradleOverUsb() {
    m_bRunning.store(1);
    const uint8_t query = kFamily.Usb(kTargetCradle, kFirmwareLoader).probe;
    uint8_t reply[kReportSize] = {};
    // The version reply within the probe's time; other reports are read
    // past.
    auto awaitVersion = [&]() -> bool {
        const uint32_t start = m_platform.TickMs();
        for (;;) {
            if (StopRequested()) return false;
            const uint32_t spent = m_platform.TickMs() - start;
            if (spent >= static_cast<uint32_t>(kProbeTimeoutMs) || !m_hidLink.IsOpen()) return false;
            std::memset(reply, 0, sizeof reply);
            const int n = m_hidLink.ReadReport(reply, kProbeTimeoutMs - static_cast<int>(spent));
            if (vx::HidLink::IsReport(reply, n) && reply[1] == kFamily.usbBytes.replyCradleVersion) return true;
            if (n <= 0) Pause(20);  // nothing, or a port that fails at once: no busy loop
        }
    };
    DropQueuedReports();
    m_hidLink.ProbeLong(query);
    bool got = awaitVersion();
    if (!got && !StopRequested()) {
        // A cradle that takes only short reports ignores the long probe.
        DropQueuedReports();
        if (m_hidLink.WriteCommand(query, true)) {
            m_bShortReports.store(1);
            got = awaitVersion();
        }
    }
    std::string text;
    if (got) {
        size_t n = std::min<size_t>(reply[2], kReportSize - kTextAt);
        while (n > 0 && reply[kTextAt + n - 1] == 0x00) --n;
        text = vx::EscapeDeviceText(reply + kTextAt, n);
        // A version reply with no text still says the cradle answered.
        if (text.empty()) text = "(empty)";
    }
    return FinishIdentify(text);
}
