// The two USB procedures: one exchange loop, led by the device's reply
// codes, and a row per job (the handheld unit, relayed by the cradle, and
// the cradle itself; each with both firmware kinds).
//
// The device leads, within bounds, and only forward:
// - a command it asks for again goes out again, a few times at most
//   (UsbExchange::kMaxSends), and only with 34-byte reports, whose reports
//   all carry their command byte; with 65-byte reports a data report has
//   none, so a command sent again to a device that has moved on would be
//   taken for image bytes: the request is read past instead;
// - the length goes out only after the begin command, data only after the
//   length;
// - once data went out, a request for an earlier step means the device
//   started its reception over: what it holds cannot be trusted, and the
//   job ends (going on from the next block would leave a hole);
// - every step has the reply time-out in all; version texts are shown a few
//   per step.
#include <algorithm>

#include "upgrade/usb/usb_exchange.h"

namespace {

using vx::JobStep;
using vx::UsbJob;

constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr const vx::UsbBytes& kBytes = kFamily.usbBytes;

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverUsb() {
    return RunUsbExchange(kFamily.Usb(kTargetHhu, m_job.kind));
}

int CVX7K30UpgradeUtil::UpgradeCradleOverUsb() {
    return RunUsbExchange(kFamily.Usb(kTargetCradle, m_job.kind));
}

bool CVX7K30UpgradeUtil::SendCommand(uint8_t cmd, JobStep notSent) {
    if (m_hidLink.WriteCommand(cmd, m_bShortReports.load() != 0)) return true;
    NoteFailure(notSent);
    return false;
}

bool CVX7K30UpgradeUtil::SendLength(uint32_t count) {
    if (m_hidLink.WriteLength(count, m_bShortReports.load() != 0)) return true;
    NoteFailure(JobStep::LengthNotSent);
    return false;
}

void CVX7K30UpgradeUtil::GoTo(UsbExchange& x, UsbState state) {
    x.state = state;
    x.awaiting = false;
}

void CVX7K30UpgradeUtil::Wrote(UsbExchange& x, UsbState state) {
    x.written = std::max(x.written, state);
    x.askedAgain = UsbState::Probe;
    BeginStep(x);
}

void CVX7K30UpgradeUtil::Ask(UsbExchange& x, UsbState state) {
    if (x.written == UsbState::Data && state < UsbState::Data) {
        NoteFailure(JobStep::TransferRestarted, std::min(x.block, x.blocks), x.blocks);
        GoTo(x, UsbState::Failed);
        return;
    }
    if ((state == UsbState::Length && x.written < UsbState::Begin) ||
        (state == UsbState::Data && x.written < UsbState::Length)) {
        return;  // not yet
    }
    if (state < UsbState::Data && state <= x.written && m_bShortReports.load() == 0) {
        x.askedAgain = state;
        return;
    }
    GoTo(x, state);
}

bool CVX7K30UpgradeUtil::AwaitCradleReturn(UsbExchange& x) {
    if (!MayAwaitReturn(x)) return false;
    if (!WaitForReturn()) {
        NoteFailure(JobStep::CradleNotBack);
        return false;
    }
    BeginStep(x);
    return true;
}

bool CVX7K30UpgradeUtil::SendForState(UsbExchange& x, const UsbJob& job, int& result) {
    switch (x.state) {
        case UsbState::Probe:
            if (!ProbeReportSize(job.probe, x)) return false;
            x.awaiting = true;
            break;
        case UsbState::CommandOne:
            if (!job.commandOne) break;
            if (!MaySend(x, JobStep::CommandOneRepeated)) return false;
            DropQueuedReports();
            if (!SendCommand(job.commandOne, JobStep::CommandOneNotSent)) return false;
            Wrote(x, UsbState::CommandOne);
            x.awaiting = true;
            break;
        case UsbState::Begin:
            if (!MaySend(x, JobStep::BeginRepeated)) return false;
            DropQueuedReports();
            if (!SendCommand(job.begin, JobStep::BeginNotSent)) return false;
            Wrote(x, UsbState::Begin);
            if (job.returnAfterBegin && !AwaitCradleReturn(x)) return false;
            x.awaiting = true;
            break;
        case UsbState::Length:
            if (!MaySend(x, JobStep::LengthRepeated)) return false;
            DropQueuedReports();
            if (!SendLength(vx::TransferSize(x.blocks))) return false;
            Wrote(x, UsbState::Length);
            Log(GetUpdatingText());
            x.awaiting = true;
            break;
        case UsbState::Data:
            if (!SendData(x, job)) return false;
            break;
        case UsbState::Done:
            result = 1;
            break;
        case UsbState::Failed:
            result = 0;
            break;
    }
    return true;
}

bool CVX7K30UpgradeUtil::TakeReply(UsbExchange& x, const UsbJob& job) {
    switch (x.reply[1]) {
        case kBytes.replyCradleVersion:
            LogStepVersion(x, job.cradleVersion);
            if (job.commandOne) {
                Ask(x, UsbState::CommandOne);
            } else if (job.returnAfterVersion) {
                // The cradle hands over to its boot loader: during the data
                // that is a restart of its reception.
                if (x.written == UsbState::Data) {
                    Ask(x, UsbState::CommandOne);
                } else if (!AwaitCradleReturn(x)) {
                    return false;
                }
            }
            break;
        case kBytes.replyUnitVersion:
            if (job.unitVersion) LogStepVersion(x, job.unitVersion);
            break;
        case kBytes.replyWantsBegin:
            Ask(x, UsbState::Begin);
            break;
        case kBytes.replyWantsLength:
            Ask(x, UsbState::Length);
            break;
        case kBytes.replyWantsData:
            Ask(x, UsbState::Data);
            break;
        case kBytes.replyRefused:
            Log(GetWrongLoaderFileText());
            NoteFailure(JobStep::ImageRefused);
            GoTo(x, UsbState::Failed);
            break;
        default:
            break;  // not ours: the next reply decides
    }
    return true;
}

int CVX7K30UpgradeUtil::RunUsbExchange(const UsbJob& job) {
    UsbExchange x;
    x.imageSize = m_file.GetSize();
    x.blocks = vx::BlockCount(x.imageSize);
    m_bRunning.store(1);
    for (;;) {
        int result = -1;
        if (!SendForState(x, job, result)) return FinishUpgrade(0);
        if (result >= 0) return FinishUpgrade(result);
        while (x.awaiting) {
            if (x.firstReply) {
                x.firstReply = false;
            } else if (!NextReply(x)) {
                return FinishUpgrade(0);
            }
            if (!TakeReply(x, job)) return FinishUpgrade(0);
        }
        if (m_bRunning.load() != 1 || StopRequested()) return FailJob(JobStep::Interrupted);
    }
}
