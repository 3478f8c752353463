#include "upgrade/vx7k30_upgrade_util.h"

#include <algorithm>
#include <cstdio>

#include "platform/text_compare.h"
#include "upgrade/link_kinds.h"

CVX7K30UpgradeUtil::CVX7K30UpgradeUtil(vx::IPlatform* platform)
    : CZRUpgradeUtil(platform),
      m_comPort(&m_platform),
      m_usbPort(&m_platform),
      m_hArrivalEvent(m_platform.CreateEvent(true, false)) {
    m_comPort.SetPortName("COM1");
    m_comPort.SetBaudRate(9600);
    m_usbPort.SetPortName("");
    m_usbPort.SetBaudRate(115200);
    // HID reports go to a HID interface and nowhere else.
    m_usbPort.SetHidOnly(true);
    // An empty device path means the family's cradle.
    m_usbPort.SetHidIdentity(vx::kVx7k30.usb);
    GetMsgDispatcher()->AddHandler(this);
}

CVX7K30UpgradeUtil::~CVX7K30UpgradeUtil() {
    // Nothing of a job reaches the owner from here on.
    m_pCallback.store(nullptr);
    RequestStop();
    GetMsgDispatcher()->RemoveHandler(this);
    // Closing the ports releases a worker that waits on the device; the
    // worker then sees the stop request and returns before the members go.
    m_usbPort.Close();
    m_comPort.Close();
    StopWorker();
}

void CVX7K30UpgradeUtil::CancelJob() {
    m_pCallback.store(nullptr);
    RequestStop();
    m_usbPort.Close();
    m_comPort.Close();
}

int CVX7K30UpgradeUtil::StartComUpgrade(std::string path, int kind, int object, std::string portName, int baudRate,
                                        CZRUpgradeCallback* callback) {
    vx::JobRequest request;
    request.target = object;
    request.kind = kind;
    request.link = vx::LinkKind::Com;
    request.imagePath = std::move(path);
    request.device = std::move(portName);
    request.baudRate = baudRate;
    return StartJob(request, callback);
}

const CVX7K30UpgradeUtil::JobRow CVX7K30UpgradeUtil::kJobRows[6] = {
    {kTargetHhu, vx::LinkKind::Com, &CVX7K30UpgradeUtil::UpgradeHhuOverCom, true, false},
    {kTargetHhu, vx::LinkKind::Usb, &CVX7K30UpgradeUtil::UpgradeHhuOverUsb, true, false},
    {kTargetCradle, vx::LinkKind::Com, &CVX7K30UpgradeUtil::UpgradeCradleOverCom, true, false},
    {kTargetCradle, vx::LinkKind::Usb, &CVX7K30UpgradeUtil::UpgradeCradleOverUsb, true, false},
    // Only the cradle answers outside upgrade mode; the handheld unit's
    // version comes only after the entry command.
    {kTargetCradle, vx::LinkKind::Com, &CVX7K30UpgradeUtil::IdentifyCradleOverCom, false, true},
    {kTargetCradle, vx::LinkKind::Usb, &CVX7K30UpgradeUtil::IdentifyCradleOverUsb, false, true},
};

const CVX7K30UpgradeUtil::JobRow* CVX7K30UpgradeUtil::FindJobRow(int target, vx::LinkKind link, bool identify) const {
    for (const JobRow& row : kJobRows) {
        if (row.target == target && row.link == link && row.identify == identify) return &row;
    }
    return nullptr;
}

int CVX7K30UpgradeUtil::StartJob(const vx::JobRequest& request, CZRUpgradeCallback* callback) {
    if (IsBusy()) {
        // Nothing of the running job changes.
        if (callback) callback->OnUpgradeMessage(GetUpdatingText());
        return 0;
    }
    const bool usb = request.link == vx::LinkKind::Usb;
    CCommPort& port = PortOf(request.link);
    m_job = request;
    if (!m_job.words) m_job.words = m_words;
    if (m_job.replyTimeoutMs == 0) m_job.replyTimeoutMs = m_replyTimeoutMs.load();
    if (m_job.usbReplyTimeoutMs == 0) m_job.usbReplyTimeoutMs = m_usbReplyTimeoutMs.load();
    m_hidLink.SetWriteLimitMs(m_job.usbReplyTimeoutMs);
    m_nProcedure.store(request.kind);
    m_pCallback.store(callback);
    m_nInterface.store(static_cast<int>(request.link));
    m_nObject.store(request.target);
    // A serial port opens at 9600 baud; the dialogue moves it to the target
    // line speed, which waits in the USB port's rate until then.
    if (!usb) m_usbPort.SetBaudRate(request.baudRate);
    NoteFailure(vx::JobStep::None);
    m_imageConfirmed.store(false);
    {
        std::lock_guard<std::mutex> lock(m_failureLock);
        m_identified.clear();
    }

    // One text, and nothing left open (closing what is not open does
    // nothing).
    auto refuse = [&](std::string text, vx::JobStep step) {
        Log(std::move(text));
        NoteFailure(step);
        port.Close();
        m_file.Close();
        return 0;
    };
    // A job without a procedure opens what one would: its end says why.
    const JobRow* row = FindJobRow(request.target, request.link, request.identify);
    auto openImage = [&] { return request.image ? m_file.OpenMemory(request.image) : m_file.Open(request.imagePath); };
    if ((!row || row->needsImage) && !openImage()) {
        return refuse(request.kind == kFirmwareApp ? GetCantOpenAppFileText() : GetCantOpenLoaderFileText(),
                      vx::JobStep::ImageNotOpened);
    }
    const vx::LinkKindInfo* link = vx::LinkOfInterface(static_cast<int>(request.link));
    if (!link || !link->openForJob(port, m_platform, request.device)) {
        return refuse(GetCantOpenPortText(), vx::JobStep::PortNotOpened);
    }
    if (!StartWorker()) return refuse(GetUpdatingAbortText(), vx::JobStep::WorkerNotStarted);
    return 1;
}

bool CVX7K30UpgradeUtil::RetryWithin(uint32_t startMs, uint32_t limitMs,
                                     const std::function<bool(uint32_t leftMs)>& attempt) {
    for (;;) {
        if (StopRequested()) return false;
        const uint32_t spent = m_platform.TickMs() - startMs;
        if (spent >= limitMs) {
            Log(GetTimeOutText());
            return false;
        }
        if (attempt(limitMs - spent)) return true;
    }
}

void CVX7K30UpgradeUtil::NoteFailure(vx::JobStep step, int first, int second) {
    NoteFailure(vx::FailedStep{step, {first, second}});
}

void CVX7K30UpgradeUtil::NoteFailure(vx::FailedStep failed) {
    std::lock_guard<std::mutex> lock(m_failureLock);
    const vx::JobStep step = failed.step;
    if (step == vx::JobStep::None) m_probeNote.clear();  // a new job, or a good end
    // The report size explains a device that went quiet and a report that
    // did not go out; not a refusal, a request or a verdict.
    using vx::JobStep;
    const bool context = step == JobStep::ReplyTimeout || step == JobStep::NoReplyThatMovesOn ||
                         step == JobStep::CommandOneNotSent || step == JobStep::BeginNotSent ||
                         step == JobStep::LengthNotSent || step == JobStep::DataNotSent;
    m_failure = std::move(failed);
    m_failureNote = context ? m_probeNote : std::string();
}

void CVX7K30UpgradeUtil::NoteProbe(const char* format, int value) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    std::lock_guard<std::mutex> lock(m_failureLock);
    m_probeNote = text;
}

int CVX7K30UpgradeUtil::FailJob(vx::JobStep step, int first, int second) {
    NoteFailure(step, first, second);
    return FinishUpgrade(0);
}

std::string CVX7K30UpgradeUtil::GetFailureStep() const {
    std::lock_guard<std::mutex> lock(m_failureLock);
    std::string text = vx::JobStepText(m_failure);
    if (!text.empty() && !m_failureNote.empty()) text += " (" + m_failureNote + ")";
    return text;
}

vx::JobStep CVX7K30UpgradeUtil::GetFailureCode() const {
    std::lock_guard<std::mutex> lock(m_failureLock);
    return m_failure.step;
}

int CVX7K30UpgradeUtil::DispatchUpgrade() {
    if (const JobRow* row = FindJobRow(m_job.target, m_job.link, m_job.identify)) return (this->*row->run)();
    // No text and no finish step: nothing was started that needs them.
    NoteFailure(vx::JobStep::NoProcedure);
    return 0;
}

int CVX7K30UpgradeUtil::FinishUpgrade(int result) {
    if (result == 1) {
        NoteFailure(vx::JobStep::None);
    } else if (StopRequested()) {
        // Whatever step it was in, the job ended because it was stopped.
        NoteFailure(vx::JobStep::Interrupted);
    }
    // An identify job updates nothing: its version line is its text.
    if (!m_job.identify) Log(result == 1 ? GetUpdateSuccessText() : GetUpdatingAbortText());
    m_file.Close();
    {
        // From here on a device message leaves the ports alone, and one
        // that was being handled has finished: nothing reopens them.
        std::lock_guard<std::mutex> lock(m_jobLock);
        m_bRunning.store(0);
    }
    m_comPort.Close();
    m_usbPort.Close();
    m_bShortReports.store(0);
    return result;
}

void CVX7K30UpgradeUtil::HandleMsg(MsgData msg) {
    std::lock_guard<std::mutex> lock(m_jobLock);
    if (m_bRunning.load() == 0) return;
    if (msg.nType == MSG_DEVICE_ARRIVED) {
        if (m_platform.IsHidInterfacePath(msg.strText)) m_hArrivalEvent->Set();
        // Reopened by the path it had: the same device, whatever letter case
        // the notification spells it in (file systems may tell them apart).
        const std::string last = m_usbPort.GetPath();
        if (vx::EqualNoCase(last, msg.strText)) m_usbPort.OpenDevice(last);
    } else if (msg.nType == MSG_DEVICE_REMOVED) {
        if (vx::EqualNoCase(m_usbPort.GetPath(), msg.strText)) m_usbPort.Close();
    }
}

void CVX7K30UpgradeUtil::Progress(int percent) {
    if (CZRUpgradeCallback* cb = m_pCallback.load()) cb->OnUpgradeProgress(percent);
}

void CVX7K30UpgradeUtil::BlockProgress(int done, int total) {
    CZRUpgradeCallback* cb = m_pCallback.load();
    if (!cb) return;
    if (auto* observer = dynamic_cast<vx::ITransferObserver*>(cb)) observer->OnBlocksDone(done, total);
    cb->OnUpgradeProgress(static_cast<int>(100LL * done / total));
}
