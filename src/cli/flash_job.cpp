/*
 * Runs the job of one device. Start builds an upgrader, taps its port and starts it with this
 * object as the callback; from then on texts, progress and the result flow through the callbacks
 * to the Console that all jobs share. With verbose output, the tap also feeds the bytes to a
 * trace, which is flushed before each text so that the order holds.
 */
#include "flash_job.h"

#include <chrono>

#include "failure_advice.h"
#include "job_evidence.h"
#include "live_view.h"
#include "user_text.h"

namespace vx::cli {

// The steady clock does not jump when the system time is set. Its values have no meaning as a
// date; only differences between them count.
double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Members are initialised in the order the header declares them: `device` takes over `dev` first,
// then `label` and `tracker` read from `device`. Moving those declarations would break this.
Job::Job(Console& console, FlashDevice dev, const FlashSettings& settings, IPlatform& platform)
    : device(std::move(dev)),
      label(Shown(DeviceLabel(device))),
      tracker(label, settings.imageSize, device.linePaced ? settings.baud : 0,
              Shown(ShortDeviceName(DeviceLabel(device)))),
      m_console(console),
      m_settings(settings),
      m_platform(platform) {
    if (m_settings.verbose) {
        // Serial bytes come one read at a time; a HID report is an exchange.
        m_trace = std::make_unique<JobTrace>(device.link != LinkKind::Usb,
                                             [this](const TraceEntry& e) { m_console.Trace(*this, e); });
    }
}

bool Job::Start(std::string& whyNot, std::string& advice) {
    m_upgrader = std::make_unique<CVX7K30UpgradeUtil>(&m_platform);
    JobRequest request;
    request.target = m_settings.object;
    request.kind = m_settings.kind;
    request.link = device.link;
    request.imagePath = m_settings.image;
    request.image = m_settings.loaded;
    request.device = device.name;
    request.baudRate = m_settings.baud;
    request.words = m_settings.words;
    // 0 leaves each link its own default.
    request.replyTimeoutMs = m_settings.replyTimeoutMs;
    request.usbReplyTimeoutMs = m_settings.replyTimeoutMs;
    startedAt = NowSeconds();
    // Until its first answer the job waits as long as it waits for any
    // reply: the time-out given, else the link's own.
    const uint32_t boundMs = m_settings.replyTimeoutMs ? m_settings.replyTimeoutMs
                             : device.link == LinkKind::Usb ? m_upgrader->GetUsbReplyTimeoutMs()
                                                            : m_upgrader->GetReplyTimeoutMs();
    tracker.OnWaitStart(startedAt, boundMs / 1000.0);
    if (m_trace) m_trace->Start(startedAt);
    // Set before StartJob so that the first bytes are seen too. The tap captures this object, so
    // the job must outlive the port's use of it.
    m_upgrader->PortOf(device.link).SetTap(std::make_shared<const CCommPort::Tap>(
        [this](bool sent, const uint8_t* bytes, int count) {
            // exchange returns the old value, so only the first bytes received report an answer;
            // bytes sent never do.
            if (!sent && !m_answered.exchange(true)) m_console.Answered(*this);
            if (m_trace) m_trace->Bytes(sent, bytes, count, NowSeconds());
        }));
    if (m_upgrader->StartJob(request, this)) return true;
    // The code and the open failure are read before the reset below destroys the upgrader;
    // FailedAt then answers from m_startFailure.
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
    // The bytes that led to the text come before it.
    FlushTrace(NowSeconds(), true);
    if (std::string version; IsVersionText(text, version)) {
        // Versions copies the list under the same lock, so it may be called while texts still
        // arrive.
        std::lock_guard<std::mutex> lock(m_versionLock);
        m_versions.push_back(std::move(version));
    }
    m_console.Text(*this, text);
}
void Job::OnUpgradeProgress(int percent) {
    m_console.Progress(*this, percent);
}
void Job::OnBlocksDone(int done, int total) {
    m_console.Blocks(*this, done, total);
}
// m_done is set last: AwaitJobs polls it from another thread, and whoever sees it true may then
// read the result and endedAt, a plain double with no lock of its own.
void Job::OnUpgradeComplete(int result) {
    FlushTrace(NowSeconds(), true);
    m_result.store(result);
    endedAt = NowSeconds();
    m_console.Complete(*this, result);
    m_done.store(true);
}

}  // namespace vx::cli
