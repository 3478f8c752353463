/*
 * Turns the step at which a job failed into an identifier for scripts and a sentence for people.
 * Both come from one constant table indexed by the step's number, and a compile-time check holds
 * the rows to that order. JobStepText walks the row's text once and fills its placeholders from
 * two sources: the numbers and name recorded with the failure, and constants of the device family.
 * Nothing is kept between calls.
 */
#include "upgrade/job_step.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "upgrade/device_family.h"

namespace vx {

namespace {

// The text is a template for JobStepText and never goes to printf as a format, so its marks mean
// only what is listed below; another letter after "%" is copied as it stands.
struct StepRow {
    JobStep step;
    const char* id;
    // "%d" stands for the next number of the detail, "%x" for it as two
    // hexadecimal digits, "%c" for it as a character; "%s" for the name;
    // "{name}" for a value of the device family (kFamilyValues).
    const char* text;
};

constexpr const DeviceFamily& kFamily = kVx7k30;

// The values of the device family that texts name, as they show them.
struct FamilyValue {
    const char* name;
    // Must take exactly one unsigned argument; a result longer than 15 characters would be cut
    // short by the buffer in JobStepText.
    const char* format;
    unsigned value;
};

// Waits are held in milliseconds and shown in whole seconds, the remainder dropped: 45000 becomes
// "45", and 1500 would read "1". A name used in braces in kSteps needs a row here, or the braces
// reach the user unchanged.
constexpr FamilyValue kFamilyValues[] = {
    {"size_reply_s", "%u", kFamily.waits.sizeReply / 1000},
    {"return_s", "%u", kFamily.waits.cradleReturn / 1000},
    {"verdict_s", "%u", kFamily.waits.verdict / 1000},
    {"verdict", "0x%02x", kFamily.usbBytes.verdictGood},
    {"short_report", "%u", static_cast<unsigned>(kFamily.sizes.shortReport)},
    {"long_report", "%u", static_cast<unsigned>(kFamily.sizes.longReport)},
};
// VerifyWrongReply has one text for both links and takes {verdict} from the USB bytes; with a
// different byte on the COM side, a serial failure would name the wrong expected value.
static_assert(kFamily.usbBytes.verdictGood == kFamily.com.verdictGood, "one verdict byte on both links");

// Number marks take the detail values from left to right, so a row's wording fixes the order in
// which a failure must record them: JobCommandWrongReply shows detail[0] as the command and
// detail[1] as the byte. A row can use two at most, the size of FailedStep's detail. The first row
// also serves values outside the table, so its strings must stay empty.
constexpr StepRow kSteps[] = {
    {JobStep::None, "", ""},
    {JobStep::ImageNotOpened, "image_not_opened", "the firmware image could not be opened"},
    {JobStep::PortNotOpened, "port_not_opened", "the device could not be opened"},
    {JobStep::WorkerNotStarted, "worker_not_started", "the job's thread could not be started"},
    {JobStep::NoProcedure, "no_procedure", "there is no procedure for this target and interface"},
    {JobStep::EntryUnanswered, "entry_unanswered", "the cradle did not answer the entry command"},
    {JobStep::JobCommandUnanswered, "job_command_unanswered", "the cradle did not answer the job command"},
    {JobStep::NoVersionText, "no_version_text", "the cradle sent no version text"},
    {JobStep::HandshakeRefused, "handshake_refused", "the device refused the handshake"},
    {JobStep::CradleHandshakeRefused, "cradle_handshake_refused", "the cradle refused the handshake"},
    {JobStep::LineSpeedUnconfirmed, "line_speed_unconfirmed", "the device did not confirm the line speed"},
    {JobStep::CradleLineSpeedUnconfirmed, "cradle_line_speed_unconfirmed", "the cradle did not confirm the line speed"},
    {JobStep::NoUnitVersion, "no_unit_version", "the handheld unit sent no version report"},
    {JobStep::UnitReportNotUnderstood, "unit_report_not_understood",
     "the handheld unit's version report is not understood (byte 0x%x where its padding or \"U\" was expected)"},
    {JobStep::UnitNotReady, "unit_not_ready", "the handheld unit did not report that it is ready (\"U\")"},
    {JobStep::SizeRefused, "size_refused", "the device refused the transfer size (0x%x where \"7\" was expected)"},
    {JobStep::BlockUnanswered, "block_unanswered", "the device did not answer block %d of %d"},
    {JobStep::BlockRejected, "block_rejected", "the device rejected block %d of %d four times"},
    {JobStep::LineSpeedRefused, "line_speed_refused", "%s cannot run at %d baud: choose a lower speed"},
    {JobStep::EntryWrongReply, "entry_wrong_reply",
     "the entry command was answered with 0x%x where \"2\" was expected"},
    {JobStep::JobCommandWrongReply, "job_command_wrong_reply",
     "the job command \"%c\" was answered with 0x%x where its echo was expected"},
    {JobStep::HandshakeUnanswered, "handshake_unanswered", "nothing answered handshake word %d of 3"},
    {JobStep::HandshakeWrongReply, "handshake_wrong_reply",
     "handshake word %d of 3 was answered with 0x%x where \"1\" (accepted) or \"2\" (refused) was expected"},
    {JobStep::SizeUnanswered, "size_unanswered", "nothing answered the transfer size within {size_reply_s} s"},
    {JobStep::VerifyWrongReply, "verify_wrong_reply",
     "the handheld unit did not confirm the written image (0x%x where {verdict} was expected)"},
    {JobStep::ProbeNotSent, "probe_not_sent",
     "the device did not answer the probe command and took no {short_report}-byte report"},
    {JobStep::CommandOneNotSent, "command_1_not_sent", "the command \"1\" could not be sent to the device"},
    {JobStep::BeginNotSent, "begin_not_sent", "the begin command could not be sent to the device"},
    {JobStep::LengthNotSent, "length_not_sent", "the length could not be sent to the device"},
    {JobStep::DataNotSent, "data_not_sent", "block %d of %d could not be sent to the device"},
    {JobStep::CommandOneRepeated, "command_1_repeated",
     "the device asked for the command \"1\" %d times without going on"},
    {JobStep::BeginRepeated, "begin_repeated", "the device asked for the begin command %d times without going on"},
    {JobStep::LengthRepeated, "length_repeated", "the device asked for the length %d times without going on"},
    {JobStep::CradleRestartedAgain, "cradle_restarted_again", "the cradle restarted %d times without going on"},
    {JobStep::CradleNotBack, "cradle_not_back", "the cradle did not come back within {return_s} s of its restart"},
    {JobStep::ImageRefused, "image_refused", "the device refused the image (reply \"8\")"},
    {JobStep::NoReplyThatMovesOn, "no_reply_that_moves_on",
     "the device sent no reply that moves the job on within the reply time-out"},
    {JobStep::CommandOneAskedAgain, "command_1_asked_again",
     "the device asked again for the command \"1\" after it was sent, and did not go on (with {long_report}-byte "
     "reports no command goes out twice)"},
    {JobStep::BeginAskedAgain, "begin_asked_again",
     "the device asked again for the begin command after it was sent, and did not go on (with {long_report}-byte "
     "reports no command goes out twice)"},
    {JobStep::LengthAskedAgain, "length_asked_again",
     "the device asked again for the length after it was sent, and did not go on (with {long_report}-byte reports "
     "no command goes out twice)"},
    {JobStep::TransferRestarted, "transfer_restarted",
     "the device started its transfer over at block %d of %d: what it holds cannot be trusted; flash it again"},
    {JobStep::RemovedBeforeVerdict, "removed_before_verdict",
     "the cradle was removed before the handheld unit confirmed the written image: flash it again"},
    {JobStep::ReplyTimeout, "reply_timeout", "the device sent no reply within the reply time-out"},
    {JobStep::ImageReadShort, "image_read_short",
     "the image file could not be read in full (did it change during the job?)"},
    {JobStep::ImageNotConfirmed, "image_not_confirmed",
     "the handheld unit did not confirm the written image within {verdict_s} s"},
    {JobStep::Interrupted, "interrupted", "the job was interrupted"},
    {JobStep::NoIdentifyReply, "no_identify_reply",
     "the cradle sent no version text within %d ms of the version query (is it powered, on this port, and not in "
     "upgrade mode?)"},
};

// Row i is the row of step i.
constexpr bool InOrder() {
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        if (static_cast<size_t>(kSteps[i].step) != i) return false;
    }
    return true;
}
// A misplaced or doubled row, or a gap between rows, would give a step the words of another, so it
// stops the build. A step added at the end of the enum needs its row too: until then RowOf gives
// it the empty one.
static_assert(InOrder(), "the rows follow the steps' order");

const StepRow& RowOf(JobStep step) {
    const auto i = static_cast<size_t>(step);
    // A negative step becomes a huge size_t, so this one comparison covers both ends of the table.
    return i < std::size(kSteps) ? kSteps[i] : kSteps[0];
}

// The family value whose name, closed by '}', starts at `name`; null when
// there is none.
const FamilyValue* FamilyValueAt(const char* name) {
    for (const FamilyValue& v : kFamilyValues) {
        const size_t n = std::strlen(v.name);
        // The closing brace is checked because one name may begin another: at "verdict_s}" the row
        // "verdict" matches seven characters, but "_" follows, so it is passed over. After a match
        // name[n] is at worst the text's ending zero, still inside the string.
        if (std::strncmp(name, v.name, n) == 0 && name[n] == '}') return &v;
    }
    return nullptr;
}

}  // namespace

const char* JobStepId(JobStep step) {
    return RowOf(step).id;
}

// Inserted text is not scanned again, so a port name holding "%" or "{" is shown as it is.
// LineSpeedRefused with detail {115200, 0} and name "COM3" gives "COM3 cannot run at 115200 baud:
// choose a lower speed".
std::string JobStepText(const FailedStep& failed) {
    std::string text;
    size_t next = 0;
    for (const char* p = RowOf(failed.step).text; *p; ++p) {
        if (*p == '{') {
            if (const FamilyValue* v = FamilyValueAt(p + 1)) {
                char number[16];
                std::snprintf(number, sizeof number, v->format, v->value);
                text += number;
                p += std::strlen(v->name) + 1;  // onto the closing brace
                continue;
            }
        }
        if (*p == '%' && p[1] == 's') {
            text += failed.name;
            ++p;
        } else if (*p == '%' && (p[1] == 'd' || p[1] == 'x' || p[1] == 'c') && next < std::size(failed.detail)) {
            // Reached only while detail values are left; a third number mark would be copied as
            // text instead of reading past the array.
            const int value = failed.detail[next++];
            char number[16];
            if (p[1] == 'd') {
                std::snprintf(number, sizeof number, "%d", value);
            } else if (p[1] == 'c' && value >= 0x20 && value < 0x7f) {
                std::snprintf(number, sizeof number, "%c", static_cast<char>(value));
            } else if (p[1] == 'c') {
                // A control or non-ASCII byte is shown as an escape, so 0x0a reads "\x0a" and does
                // not break the line; the mask keeps it to two digits even for a negative value.
                std::snprintf(number, sizeof number, "\\x%02x", static_cast<unsigned>(value) & 0xFFu);
            } else {
                // The texts write the "0x" themselves. Two digits are the least, so 5 gives "05";
                // larger values show all their digits.
                std::snprintf(number, sizeof number, "%02x", static_cast<unsigned>(value));
            }
            text += number;
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace vx
