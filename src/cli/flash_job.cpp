#include "flash_job.h"

#include <chrono>

#include "failure_advice.h"
#include "live_view.h"
#include "user_text.h"

namespace vx::cli {

double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Job::Job(Console& console, FlashDevice dev, const FlashSettings& settings, IPlatform& platform)
    : device(std::move(dev)),
      label(Shown(DeviceLabel(device))),
      tracker(label, settings.imageSize, device.linePaced ? settings.baud : 0,
              Shown(ShortDeviceName(DeviceLabel(device)))),
      m_console(console),
      m_settings(settings),
      m_platform(platform) {}

bool Job::Start(std::string& whyNot, std::string& advice) {
    m_upgrader = std::make_unique<CVX7K30UpgradeUtil>(&m_platform);
    m_upgrader->SetHandshakeWords(m_settings.words);
    if (m_settings.replyTimeoutMs > 0) m_upgrader->SetReplyTimeoutMs(m_settings.replyTimeoutMs);
    startedAt = NowSeconds();
    const bool usb = device.link == LinkKind::Usb;
    const int started =
        usb ? m_upgrader->StartUsbUpgrade(m_settings.image, m_settings.kind, m_settings.object, this, device.name)
            : m_upgrader->StartComUpgrade(m_settings.image, m_settings.kind, m_settings.object, device.name,
                                          m_settings.baud, this);
    if (started) return true;
    m_startFailure = m_upgrader->GetFailureCode();
    const OpenFailure failure = (usb ? m_upgrader->UsbPort() : m_upgrader->ComPort()).GetLastOpenFailure();
    if (failure.kind != OpenError::None) {
        const std::string path = LinkOf(device.link).devicePath(m_platform, device.name);
        whyNot = (path.empty() ? std::string("USB") : Shown(path)) + ": " + PortFailureText(device, path, failure);
        advice = StartAdvice(device, failure);
    } else {
        whyNot = label + ": the job could not start";
    }
    m_upgrader.reset();
    return false;
}

void Job::OnUpgradeMessage(std::string text) {
    m_console.Text(*this, text);
}
void Job::OnUpgradeProgress(int percent) {
    m_console.Progress(*this, percent);
}
void Job::OnBlocksDone(int done, int total) {
    m_console.Blocks(*this, done, total);
}
void Job::OnUpgradeComplete(int result) {
    m_result.store(result);
    endedAt = NowSeconds();
    m_console.Complete(*this, result);
    m_done.store(true);
}

}  // namespace vx::cli
