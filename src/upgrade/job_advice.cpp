/*
 * Words for a failed job: what went wrong, and what the user can do next. PlainStepText names the
 * failure, JobFailureAdvice gives the remedy for a step, and OpenFailureAdvice gives the one for a
 * port or device that would not open. The two advice functions answer by audience: the dialog gets
 * instructions in terms of its own controls, the command line a hint for a few cases and otherwise
 * an empty string, meaning there is nothing to add. Nothing is kept between calls; the texts
 * depend only on the arguments.
 */
#include "upgrade/job_advice.h"

namespace vx {

namespace {


bool ForDialog(const AdviceContext& c) {
    return c.audience == AdviceAudience::Dialog;
}

std::string PortListHint(const AdviceContext& c) {
    return ForDialog(c) ? "the Port list shows the serial ports" : "'vxflash list' shows the serial ports";
}

// The serial port, or what stands for it over USB.
std::string Where(const AdviceContext& c) {
    // Over USB the port name is ignored even when it is set. The result is never empty, so the
    // sentences built around it stay whole.
    if (!c.usb) return c.port.empty() ? std::string("the port") : c.port;
    return c.usbDevice.empty() ? std::string("USB") : c.usbDevice;
}

}  // namespace

// Works in two passes. The first switch holds the steps that have words for both audiences; what
// it does not return goes on to the second, which only the dialog reaches. A step given a case in
// the second switch alone therefore stays silent on the command line.
std::string JobFailureAdvice(JobStep step, const AdviceContext& c) {
    switch (step) {
        case JobStep::EntryUnanswered:
            return "nothing answers on " + Where(c) +
                   ": check that the cradle has power, that its cable is plugged in at both ends, and that this is "
                   "its port (" +
                   PortListHint(c) + ")";
        case JobStep::EntryWrongReply:
            return "something answers on " + Where(c) +
                   ", but not as expected: start the job again; if this comes back, check that this is the cradle's "
                   "port (" +
                   PortListHint(c) + ") and that no other program uses it";
        case JobStep::LineSpeedRefused: {
            // Keeps the last listed speed below the one that failed, which is the next lower one
            // only while c.speeds is in ascending order. With 9600, 19200, 38400 and 57600 listed
            // and 57600 refused, lower ends at 38400. It stays 0 when no listed speed is below the
            // refused one, or when the list is empty.
            int lower = 0;
            for (int rate : c.speeds) {
                if (rate < c.baud) lower = rate;
            }
            if (lower == 0) {
                if (!ForDialog(c)) return {};
                // Leaves this switch for the dialog's own one below, where the same step has a
                // case that suggests another port or adapter.
                break;
            }
            if (!ForDialog(c)) return "try --baud " + std::to_string(lower) + " or lower";
            // Calling front() needs a list that is not empty, which holds here: lower is set only
            // from an entry of it. When lower is the first entry there is nothing beneath it to
            // offer, so "or lower" is left out.
            return "choose " + std::to_string(lower) + (lower == c.speeds.front() ? "" : " or lower") +
                   " in the Baudrate list";
        }
        default:
            break;
    }
    // The command line says no more than the step's words for the rest.
    if (!ForDialog(c)) return {};
    // The two entry steps are absent because they have already returned above. A step without a
    // case here, such as BlockUnanswered or CradleNotBack, takes the default and gets the closing
    // sentence about power and cable, so a new step gets that advice too until it has a case of
    // its own.
    switch (step) {
        case JobStep::None:
        // OpenFailureAdvice needs the OpenFailure itself to choose its words, and this function
        // has only the step.
        case JobStep::PortNotOpened:  // the open failure's advice says it
            return {};
        case JobStep::ImageNotOpened:
        case JobStep::ImageReadShort:
            return "choose the firmware file again (Browse), then press Upgrade again";
        case JobStep::SizeRefused:
        case JobStep::ImageRefused:
        case JobStep::VerifyWrongReply:
        case JobStep::ImageNotConfirmed:
        case JobStep::UnitReportNotUnderstood:
            return "check that the file is firmware of the kind chosen in the Firmware menu for the device chosen "
                   "under Object, then press Upgrade again; upgrade the device again before using it";
        case JobStep::JobCommandUnanswered:
        case JobStep::NoVersionText:
        case JobStep::HandshakeUnanswered:
        case JobStep::HandshakeWrongReply:
        case JobStep::JobCommandWrongReply:
        case JobStep::LineSpeedUnconfirmed:
        case JobStep::CradleLineSpeedUnconfirmed:
            return "switch the cradle off and on again, then press Upgrade again; if this comes back, choose a lower "
                   "speed in the Baudrate list";
        case JobStep::HandshakeRefused:
        case JobStep::CradleHandshakeRefused:
            return "check that the device chosen under Object is the one attached, then press Upgrade again";
        case JobStep::NoUnitVersion:
        case JobStep::UnitNotReady:
            return "put the handheld unit into the cradle, check that it is charged and switched on, then press "
                   "Upgrade again";
        case JobStep::Interrupted:
            return "upgrade the device again before using it";
        case JobStep::LineSpeedRefused:  // not even at the lowest speed
            return "connect the cradle through another serial port or adapter, then press Upgrade again";
        case JobStep::WorkerNotStarted:
        case JobStep::NoProcedure:
            return "close other programs, then press Upgrade again";
        default:
            break;
    }
    // Stopped answering or went away during the transfer.
    return "check that the cradle has power and that its cable is plugged in at both ends, then press Upgrade again; "
           "upgrade the device again before using it";
}

std::string OpenFailureAdvice(const OpenFailure& failure, const AdviceContext& c) {
    if (!ForDialog(c)) {
        // Of the open failures only NotFound gets a hint on the command line. Over USB it also
        // takes a named device; with c.usbDevice empty the answer is "".
        if (failure.kind == OpenError::NotFound && !c.usb) return "'vxflash list' shows the serial ports";
        if (failure.kind == OpenError::NotFound && c.usb && !c.usbDevice.empty()) {
            return "'vxflash list' shows the cradles attached by USB";
        }
        return {};
    }
    // Other is the one kind that leaves the switch, for the general advice at the end. That
    // sentence speaks of plugging the cradle in again, whether the link is serial or USB.
    switch (failure.kind) {
        case OpenError::NotFound:
            return c.usb ? "plug the cradle in by USB, check that it has power, then press Upgrade again"
                         : "check that the cradle's cable is plugged in at both ends, or choose its port in the Port "
                           "list, then press Upgrade again";
        case OpenError::Busy:
            return "close the other program that uses " + Where(c) + ", then press Upgrade again";
        case OpenError::NotADevice:
            return c.usb ? "plug the cradle in again, then press Upgrade again"
                         : "choose the cradle's port in the Port list, then press Upgrade again";
        case OpenError::PermissionDenied:  // the failure's words say what to do
        case OpenError::None:
            return {};
        case OpenError::Other:
            break;
    }
    return "plug the cradle in again, then press Upgrade again";
}

// Says what happened without regard to the audience, so both read the same words. Several steps
// share a sentence where the difference means nothing to the user: a block without an answer and a
// reply time-out both read "the device stopped answering".
std::string PlainStepText(JobStep step, const AdviceContext& c) {
    switch (step) {
        case JobStep::None:
            return {};
        case JobStep::ImageNotOpened:
            return "the firmware file could not be opened";
        case JobStep::PortNotOpened:
            // Tells only that the open failed; the cause comes from DescribePortOpenFailure and
            // the remedy from OpenFailureAdvice.
            return Where(c) + " could not be opened";
        case JobStep::WorkerNotStarted:
            return "the upgrade could not be started";
        case JobStep::NoProcedure:
            return "this device cannot be upgraded this way";
        case JobStep::EntryUnanswered:
            return "the cradle did not answer on " + Where(c);
        case JobStep::EntryWrongReply:
            return "something answers on " + Where(c) + ", but not as the cradle does";
        case JobStep::JobCommandUnanswered:
        case JobStep::JobCommandWrongReply:
        case JobStep::NoVersionText:
            return "the cradle did not take the upgrade request";
        case JobStep::HandshakeRefused:
            return "the device refused the upgrade";
        case JobStep::CradleHandshakeRefused:
            return "the cradle refused the upgrade";
        case JobStep::HandshakeUnanswered:
        case JobStep::HandshakeWrongReply:
            return "the device did not take the upgrade request";
        case JobStep::LineSpeedUnconfirmed:
        case JobStep::CradleLineSpeedUnconfirmed:
            return "the device did not take the line speed";
        case JobStep::LineSpeedRefused:
            // Needs c.baud to hold the speed that was asked for, as in "COM3 cannot run at 115200
            // baud".
            return Where(c) + " cannot run at " + std::to_string(c.baud) + " baud";
        case JobStep::NoUnitVersion:
            return "the handheld unit did not answer through the cradle";
        case JobStep::UnitReportNotUnderstood:
            return "the handheld unit's answer was not understood";
        case JobStep::UnitNotReady:
            return "the handheld unit did not get ready for the upgrade";
        case JobStep::SizeRefused:
        case JobStep::ImageRefused:
            return "the device refused the firmware file";
        case JobStep::SizeUnanswered:
            return "the device did not answer when the transfer was to begin";
        case JobStep::BlockUnanswered:
        case JobStep::ReplyTimeout:
        case JobStep::NoReplyThatMovesOn:
            return "the device stopped answering";
        case JobStep::BlockRejected:
            return "the device kept rejecting the firmware sent to it";
        case JobStep::VerifyWrongReply:
        case JobStep::ImageNotConfirmed:
            return "the handheld unit did not confirm that it holds the new firmware";
        case JobStep::ProbeNotSent:
        case JobStep::CommandOneNotSent:
        case JobStep::BeginNotSent:
        case JobStep::LengthNotSent:
            return "the cradle could not be reached over USB";
        case JobStep::DataNotSent:
            return "the transfer over USB broke off";
        case JobStep::CommandOneRepeated:
        case JobStep::BeginRepeated:
        case JobStep::LengthRepeated:
        case JobStep::CommandOneAskedAgain:
        case JobStep::BeginAskedAgain:
        case JobStep::LengthAskedAgain:
            return "the cradle did not go on with the upgrade";
        case JobStep::CradleRestartedAgain:
            return "the cradle kept restarting";
        case JobStep::CradleNotBack:
            return "the cradle did not come back after its restart";
        case JobStep::TransferRestarted:
            return "the device started the transfer over: what it holds cannot be trusted";
        case JobStep::RemovedBeforeVerdict:
            return "the cradle was removed before the handheld unit confirmed the new firmware";
        case JobStep::ImageReadShort:
            return "the firmware file could not be read in full (did it change meanwhile?)";
        case JobStep::Interrupted:
            return "the upgrade was stopped";
        // The step FinishIdentify reports when the version text is empty and no stop was
        // requested.
        case JobStep::NoIdentifyReply:
            return "the cradle did not answer the version query";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point at
    // a step without words; this line covers such a step at run time.
    return "the upgrade failed";
}

}  // namespace vx
