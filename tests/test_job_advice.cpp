// What a person is told after a failure: the command line's words for the
// next step stay as they are; the dialog's say every failure in plain words
// and end each with a next step.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/job_advice.h"

namespace {

using vx::AdviceAudience;
using vx::AdviceContext;
using vx::JobStep;
using vx::OpenError;

AdviceContext Serial(AdviceAudience audience, const std::string& port, int baud = 115200) {
    AdviceContext c;
    c.audience = audience;
    c.port = port;
    c.baud = baud;
    // The speeds each offers: the command line's --baud values, the
    // dialog's Baudrate list.
    if (audience == AdviceAudience::Dialog) {
        c.speeds = {9600, 115200, 230400, 460800};
    } else {
        c.speeds = {9600, 19200, 38400, 57600, 115200, 230400, 460800};
    }
    return c;
}

AdviceContext Usb(AdviceAudience audience, const std::string& device = "") {
    AdviceContext c;
    c.audience = audience;
    c.usb = true;
    c.usbDevice = device;
    return c;
}

// The command line's words, byte for byte: scripts and people's notes quote
// them.
TEST(JobAdvice, TheCommandLineKeepsItsWords) {
    const auto cli = AdviceAudience::CommandLine;
    struct Case {
        const char* name;
        JobStep step;
        AdviceContext context;
        std::string advice;
    };
    const Case cases[] = {
        {"nothing answers", JobStep::EntryUnanswered, Serial(cli, "/dev/ttyUSB0"),
         "nothing answers on /dev/ttyUSB0: check that the cradle has power, that its cable is plugged in at both "
         "ends, and that this is its port ('vxflash list' shows the serial ports)"},
        {"something else answers", JobStep::EntryWrongReply, Serial(cli, "/dev/ttyUSB0"),
         "something answers on /dev/ttyUSB0, but not as expected: start the job again; if this comes back, check "
         "that this is the cradle's port ('vxflash list' shows the serial ports) and that no other program uses it"},
        {"too fast", JobStep::LineSpeedRefused, Serial(cli, "/dev/ttyS0", 460800), "try --baud 230400 or lower"},
        {"too fast at 115200", JobStep::LineSpeedRefused, Serial(cli, "/dev/ttyS0", 115200), "try --baud 57600 or lower"},
        {"too fast at the lowest", JobStep::LineSpeedRefused, Serial(cli, "/dev/ttyS0", 9600), ""},
        {"no advice of its own", JobStep::ImageRefused, Serial(cli, "/dev/ttyS0"), ""},
        {"none over USB either", JobStep::ReplyTimeout, Usb(cli), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vx::JobFailureAdvice(c.step, c.context), c.advice);
    }
    EXPECT_EQ(vx::OpenFailureAdvice({OpenError::NotFound, 0}, Serial(cli, "/dev/ttyUSB9")),
              "'vxflash list' shows the serial ports");
    EXPECT_EQ(vx::OpenFailureAdvice({OpenError::NotFound, 0}, Usb(cli, "/dev/hidraw3")),
              "'vxflash list' shows the cradles attached by USB");
    EXPECT_EQ(vx::OpenFailureAdvice({OpenError::NotFound, 0}, Usb(cli)), "");
    EXPECT_EQ(vx::OpenFailureAdvice({OpenError::Busy, 0}, Serial(cli, "/dev/ttyUSB0")), "");
}

// Every failed step has plain words and a next step in the dialog: no
// bytes, codes or command names of the exchange, nothing left to print.
TEST(JobAdvice, TheDialogSaysEveryFailureInPlainWordsWithANextStep) {
    const auto dialog = AdviceAudience::Dialog;
    for (const AdviceContext& context : {Serial(dialog, "ttyUSB0", 460800), Usb(dialog)}) {
        SCOPED_TRACE(context.usb ? "USB" : "COM");
        EXPECT_EQ(vx::PlainStepText(JobStep::None, context), "");
        EXPECT_EQ(vx::JobFailureAdvice(JobStep::None, context), "");
        for (int i = static_cast<int>(JobStep::None) + 1; i <= static_cast<int>(JobStep::Interrupted); ++i) {
            const auto step = static_cast<JobStep>(i);
            SCOPED_TRACE(vx::JobStepId(step));
            const std::string words = vx::PlainStepText(step, context);
            EXPECT_FALSE(words.empty());
            for (const char* jargon : {"0x", "\"", "%", "report", "command", "byte", "reply", "handshake"}) {
                EXPECT_EQ(words.find(jargon), std::string::npos) << words;
            }
            // The port's own failure is told with its cause and that
            // cause's advice (OpenFailureAdvice).
            if (step == JobStep::PortNotOpened) continue;
            EXPECT_FALSE(vx::JobFailureAdvice(step, context).empty()) << words;
        }
    }
    EXPECT_EQ(vx::PlainStepText(JobStep::EntryUnanswered, Serial(dialog, "ttyUSB0")),
              "the cradle did not answer on ttyUSB0");
    EXPECT_EQ(vx::PlainStepText(JobStep::ImageNotConfirmed, Serial(dialog, "ttyUSB0")),
              "the handheld unit did not confirm that it holds the new firmware");
    EXPECT_EQ(vx::JobFailureAdvice(JobStep::EntryUnanswered, Serial(dialog, "ttyUSB0")),
              "nothing answers on ttyUSB0: check that the cradle has power, that its cable is plugged in at both "
              "ends, and that this is its port (the Port list shows the serial ports)");
    EXPECT_EQ(vx::JobFailureAdvice(JobStep::LineSpeedRefused, Serial(dialog, "ttyUSB0", 460800)),
              "choose 230400 or lower in the Baudrate list");
    // The dialog's list has no speed between 9600 and 115200.
    EXPECT_EQ(vx::JobFailureAdvice(JobStep::LineSpeedRefused, Serial(dialog, "ttyUSB0", 115200)),
              "choose 9600 in the Baudrate list");
}

TEST(JobAdvice, TheDialogSaysWhatToDoWhenThePortCannotBeOpened) {
    const auto dialog = AdviceAudience::Dialog;
    struct Case {
        OpenError kind;
        AdviceContext context;
        std::string advice;
    };
    const Case cases[] = {
        {OpenError::NotFound, Serial(dialog, "ttyUSB0"),
         "check that the cradle's cable is plugged in at both ends, or choose its port in the Port list, then press "
         "Upgrade again"},
        {OpenError::NotFound, Usb(dialog),
         "plug the cradle in by USB, check that it has power, then press Upgrade again"},
        {OpenError::Busy, Serial(dialog, "ttyUSB0"),
         "close the other program that uses ttyUSB0, then press Upgrade again"},
        // Its own words name the group to join or the rule to install.
        {OpenError::PermissionDenied, Serial(dialog, "ttyUSB0"), ""},
        {OpenError::Other, Serial(dialog, "ttyUSB0"), "plug the cradle in again, then press Upgrade again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(vx::OpenFailureAdvice({c.kind, 0}, c.context), c.advice);
    }
}

}  // namespace
