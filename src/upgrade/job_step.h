// The step at which a job failed: a code for scripts, words for people.
// Both interfaces record one for every failure, the start's included.
#pragma once

#include <string>

namespace vx {

enum class JobStep : int {
    None = 0,  // the job succeeded, or none has run
    // The start.
    ImageNotOpened,
    PortNotOpened,
    WorkerNotStarted,
    NoProcedure,
    // Over a COM port.
    EntryUnanswered,
    JobCommandUnanswered,
    NoVersionText,
    HandshakeRefused,
    CradleHandshakeRefused,
    LineSpeedUnconfirmed,
    CradleLineSpeedUnconfirmed,
    NoUnitVersion,
    UnitReportNotUnderstood,  // detail: the byte
    UnitNotReady,
    SizeRefused,      // detail: the byte
    BlockUnanswered,  // detail: block, blocks
    BlockRejected,    // detail: block, blocks
    // Causes told apart: what came where something else was expected, or
    // that nothing came; a port that cannot follow the line speed.
    LineSpeedRefused,      // detail: the speed; name: the port
    EntryWrongReply,       // detail: the byte
    JobCommandWrongReply,  // detail: the command, the byte
    HandshakeUnanswered,   // detail: the word (1 to 3)
    HandshakeWrongReply,   // detail: the word (1 to 3), the byte
    SizeUnanswered,
    VerifyWrongReply,  // detail: the byte
    // Over USB.
    ProbeNotSent,
    CommandOneNotSent,
    BeginNotSent,
    LengthNotSent,
    DataNotSent,           // detail: block, blocks
    CommandOneRepeated,    // detail: how often asked for
    BeginRepeated,         // detail: how often asked for
    LengthRepeated,        // detail: how often asked for
    CradleRestartedAgain,  // detail: how often restarted
    CradleNotBack,
    ImageRefused,
    NoReplyThatMovesOn,
    // A command asked for again after it went out with 65-byte reports.
    CommandOneAskedAgain,
    BeginAskedAgain,
    LengthAskedAgain,
    TransferRestarted,       // detail: block, blocks
    RemovedBeforeVerdict,    // the cradle left while the unit's verdict was awaited
    // Both.
    ReplyTimeout,
    ImageReadShort,
    ImageNotConfirmed,
    Interrupted,  // the owner stopped the job
    // An identify job.
    NoIdentifyReply,  // detail: the window in ms
};

// Where a job failed: the step, and the numbers and the name its words
// carry.
struct FailedStep {
    JobStep step = JobStep::None;
    int detail[2] = {0, 0};
    std::string name{};
};

// A stable lower-case identifier ("reply_timeout"), the same in every
// release; "" for None.
const char* JobStepId(JobStep step);
// The step in words, with the detail's numbers in them; "" for None.
std::string JobStepText(const FailedStep& failed);

}  // namespace vx
