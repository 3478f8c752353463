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
    JobRequest request;
    request.target = m_settings.object;
    request.kind = m_settings.kind;
    request.link = device.link;
    request.imagePath = m_settings.image;
    request.device = device.name;
    request.baudRate = m_settings.baud;
    request.words = m_settings.words;
    // 0 leaves each link its own default.
    request.replyTimeoutMs = m_settings.replyTimeoutMs;
    request.usbReplyTimeoutMs = m_settings.replyTimeoutMs;
    startedAt = NowSeconds();
    if (m_upgrader->StartJob(request, this)) return true;
    m_startFailure = m_upgrader->GetFailureCode();
    const OpenFailure failure = m_upgrader->PortOf(device.link).GetLastOpenFailure();
    if (failure.kind != OpenError::None) {
        const std::string path = LinkOf(device.link).devicePath(m_platform, device.name);
        whyNot = (path.empty() ? std::string("USB") : Shown(path)) + ": " + PortFailureText(device, path, failure, m_platform);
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
