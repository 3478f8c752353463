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
#include <cstring>

#include "upgrade/usb/usb_exchange.h"

namespace {

using vx::JobStep;
using vx::UsbJob;

constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr const vx::UsbBytes& kBytes = kFamily.usbBytes;

}  // namespace

int CVX7K30UpgradeUtil::UpgradeHhuOverUsb() {
    return RunUsbExchange(kFamily.Usb(kTargetHhu, m_nProcedure.load()));
}

int CVX7K30UpgradeUtil::UpgradeCradleOverUsb() {
    return RunUsbExchange(kFamily.Usb(kTargetCradle, m_nProcedure.load()));
}

int CVX7K30UpgradeUtil::RunUsbExchange(const UsbJob& job) {
    UsbExchange x;
    x.imageSize = m_file.GetSize();
    x.blocks = vx::BlockCount(x.imageSize);
    m_bRunning.store(1);
    // A command report in the size the cradle takes; the step if it fails.
    auto command = [this](uint8_t cmd, JobStep notSent) {
        if (m_bShortReports.load() ? WriteCommand34(cmd) : WriteCommand65(cmd)) return true;
        NoteFailure(notSent);
        return false;
    };
    auto length = [this](uint32_t n) {
        if (m_bShortReports.load() ? WriteLength34(n) : WriteLength65(n)) return true;
        NoteFailure(JobStep::LengthNotSent);
        return false;
    };
    // A reply that moves the exchange on: its replies have all been read.
    auto go = [&x](int state) {
        x.state = state;
        x.awaiting = false;
    };
    // The report of `state` went out: a new step.
    auto wrote = [this, &x](int state) {
        x.written = std::max(x.written, state);
        x.askedAgain = 0;
        BeginStep(x);
    };
    // A reply that asks for `state` (1 to 4): taken when it goes forward,
    // or back to a command that may safely go out again; read past when
    // it asks for what must not be sent (yet, or again); the end of the
    // job when the device started its reception over.
    auto ask = [this, &x, &go](int state) {
        if (x.written == 4 && state < 4) {
            NoteFailure(JobStep::TransferRestarted, std::min(x.block, x.blocks), x.blocks);
            go(6);
            return;
        }
        if ((state == 3 && x.written < 2) || (state == 4 && x.written < 3)) return;  // not yet
        if (state < 4 && state <= x.written && m_bShortReports.load() == 0) {
            x.askedAgain = state;
            return;
        }
        go(state);
    };
    // The cradle restarts and is awaited anew; its replies then begin a step.
    auto awaitReturn = [this, &x] {
        if (!MayAwaitReturn(x)) return false;
        if (!WaitForReturn()) {
            NoteFailure(JobStep::CradleNotBack);
            return false;
        }
        BeginStep(x);
        return true;
    };

    for (;;) {
        switch (x.state) {
            case 0:
                if (!ProbeReportSize(job.probe, x)) return FinishUpgrade(0);
                x.awaiting = true;
                break;
            case 1:
                if (!job.commandOne) break;
                if (!MaySend(x, JobStep::CommandOneRepeated)) return FinishUpgrade(0);
                DropQueuedReports();
                if (!command(job.commandOne, JobStep::CommandOneNotSent)) return FinishUpgrade(0);
                wrote(1);
                x.awaiting = true;
                break;
            case 2:
                if (!MaySend(x, JobStep::BeginRepeated)) return FinishUpgrade(0);
                DropQueuedReports();
                if (!command(job.begin, JobStep::BeginNotSent)) return FinishUpgrade(0);
                wrote(2);
                if (job.returnAfterBegin && !awaitReturn()) return FinishUpgrade(0);
                x.awaiting = true;
                break;
            case 3:
                if (!MaySend(x, JobStep::LengthRepeated)) return FinishUpgrade(0);
                DropQueuedReports();
                if (!length(vx::TransferSize(x.blocks))) return FinishUpgrade(0);
                wrote(3);
                Log(GetUpdatingText());
                x.awaiting = true;
                break;
            case 4:
                if (!SendData(x, job)) return FinishUpgrade(0);
                break;
            case 5:
                return FinishUpgrade(1);
            case 6:
                return FinishUpgrade(0);
            default:
                break;
        }
        while (x.awaiting) {
            if (x.firstReply) {
                x.firstReply = false;
            } else if (!NextReply(x)) {
                return FinishUpgrade(0);
            }
            switch (x.reply[1]) {
                case kBytes.replyCradleVersion:
                    LogStepVersion(x, job.cradleVersion);
                    if (job.commandOne) {
                        ask(1);
                    } else if (job.returnAfterVersion) {
                        // The cradle hands over to its boot loader: during
                        // the data that is a restart of its reception.
                        if (x.written == 4) {
                            ask(1);
                        } else if (!awaitReturn()) {
                            return FinishUpgrade(0);
                        }
                    }
                    break;
                case kBytes.replyUnitVersion:
                    if (job.unitVersion) LogStepVersion(x, job.unitVersion);
                    break;
                case kBytes.replyWantsBegin:
                    ask(2);
                    break;
                case kBytes.replyWantsLength:
                    ask(3);
                    break;
                case kBytes.replyWantsData:
                    ask(4);
                    break;
                case kBytes.replyRefused:
                    Log(GetWrongLoaderFileText());
                    NoteFailure(JobStep::ImageRefused);
                    go(6);
                    break;
                default:
                    break;  // not ours: the next reply decides
            }
        }
        if (m_bRunning.load() != 1 || StopRequested()) return FailJob(JobStep::Interrupted);
    }
}
