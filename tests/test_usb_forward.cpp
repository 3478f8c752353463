// The USB exchange only goes forward: a device that starts its reception
// over, repeats a request late or answers for another step never leaves a
// job that says "Update success." over an image it does not hold. Then the
// fault matrix: every step of the four jobs, both report sizes, each fault.
#include <gtest/gtest.h>

#include "usb_harness.h"

using namespace vxtest;
using vx::sim::HidSimOptions;
using Texts = std::vector<std::string>;

namespace {

const std::string kSuccess = "Update success.\r\n";
const std::string kAbort = "Error: Updating abort !\r\n";
const std::string kTransferError = "Error: Transfer data error !\r\n";
const std::string kTimeOut = "Error : Time out !\r\n";

struct Job {
    const char* name;
    int kind;
    int object;
    const char* commands;  // as the cradle takes them on a clean run
};

const Job kJobs[] = {
    {"handheld unit, APP", kApp, kHhu, "1B6"},
    {"handheld unit, Loader", kLoader, kHhu, "1E6"},
    {"cradle, APP", kApp, kCradle, "186"},
    {"cradle, Loader", kLoader, kCradle, "01A6"},
};

std::string Trace(const Job& job, int size, const std::string& what) {
    return std::string(job.name) + ", " + std::to_string(size) + "-byte reports, " + what;
}

// Only the handheld unit with 65-byte reports says that it holds the image.
bool Confirms(const Job& job, int size) {
    return job.object == kHhu && size == 65;
}

const auto kImage = RandomImage(2048);  // 8 blocks: 64 short data reports

// Whatever happened, the job ended, and it said "Update success." only
// with the cradle holding exactly the image; a failure names its step.
void ExpectHonestEnd(UsbBench& bench, int result, const Job& job, int size) {
    ASSERT_NE(result, -1) << "the job did not end";
    ASSERT_TRUE(result == 0 || result == 1) << result;
    const auto texts = bench.Messages();
    ASSERT_FALSE(texts.empty());
    const auto record = bench.cradle->LastJob();
    if (result == 1) {
        EXPECT_EQ(texts.back(), kSuccess);
        EXPECT_TRUE(record.complete);
        EXPECT_IMAGE(record.image, ZeroPadded(kImage));
        EXPECT_EQ(bench.upgrader->GetImageConfirmed(), Confirms(job, size));
    } else {
        EXPECT_EQ(texts.back(), kAbort);
        EXPECT_FALSE(bench.upgrader->GetFailureStep().empty());
        EXPECT_FALSE(bench.upgrader->GetImageConfirmed());
    }
    EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
}

}  // namespace

// ---------------------------------------------------------------- starting over

TEST(UsbForward, ADeviceThatStartsItsReceptionOverEndsTheJob) {
    // The third data report (34-byte) or block (65-byte) is answered with
    // a request for an earlier step: the cradle drops what it has.
    for (int size : {34, 65}) {
        for (const auto& job : kJobs) {
            for (const char* fault : {"reply:data#3=6", "reply:data#3=2"}) {
                SCOPED_TRACE(Trace(job, size, fault));
                UsbBench bench(HidWith({fault}, CradleFor(job.object, size)));
                const int result = bench.Run(kImage, job.kind, job.object);
                ExpectHonestEnd(bench, result, job, size);
                EXPECT_EQ(result, 0);
                EXPECT_EQ(bench.upgrader->GetFailureCode(), vx::JobStep::TransferRestarted);
                const int block = size == 65 ? 3 : 1;
                EXPECT_EQ(bench.upgrader->GetFailureStep(),
                          "the device started its transfer over at block " + std::to_string(block) +
                              " of 8: what it holds cannot be trusted; flash it again");
                // Nothing went out after the request.
                EXPECT_EQ(bench.cradle->LastJob().commands, job.commands);
            }
        }
    }
}

TEST(UsbForward, TheCradlesVersionDuringTheDataIsARestartOfItsOwnJobs) {
    for (int size : {34, 65}) {
        for (const auto& job : kJobs) {
            SCOPED_TRACE(Trace(job, size, "reply:data#2=0+0x02+V9"));
            UsbBench bench(HidWith({"reply:data#2=0+0x02+V9"}, CradleFor(job.object, size)));
            bench.upgrader->SetReplyTimeoutMs(3000);
            const int result = bench.Run(kImage, job.kind, job.object);
            ExpectHonestEnd(bench, result, job, size);
            EXPECT_EQ(result, 0);
            // The handheld unit's jobs show it and wait on: no answer to the
            // data came.
            EXPECT_EQ(bench.upgrader->GetFailureCode(), job.object == kCradle
                                                            ? vx::JobStep::TransferRestarted
                                                            : vx::JobStep::NoReplyThatMovesOn);
        }
    }
}

// ---------------------------------------------------------------- requests said again

TEST(UsbForward, ARequestSaidAgainBeforeTheDataNeverMisalignsTheImage) {
    // The copy comes 1 ms after the request: after the host has answered
    // it, before the device's next reply. With 65-byte reports it is read
    // past (sent again, a device that has moved on would take the command
    // for image bytes); with 34-byte reports the command goes out again.
    struct Case {
        const char* fault;
        int size;
        const char* extra;  // commands beyond the clean run's, in place of "*"
    };
    for (const auto& job : kJobs) {
        const bool loaderCradle = job.object == kCradle && job.kind == kLoader;
        const char* begin = job.object == kHhu ? (job.kind == kApp ? "B" : "E") : (job.kind == kApp ? "8" : "A");
        const std::string pre = loaderCradle ? "01" : "1";
        const Case cases[] = {
            {"again:ready=1", 65, ""},
            {"again:begin=1", 65, ""},
            {"again:ready=1", 34, "begin"},
            {"again:begin=1", 34, "length"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(Trace(job, c.size, c.fault));
            UsbBench bench(HidWith({c.fault}, CradleFor(job.object, c.size)));
            const int result = bench.Run(kImage, job.kind, job.object);
            ExpectHonestEnd(bench, result, job, c.size);
            ASSERT_EQ(result, 1);
            std::string want = job.commands;
            // The cradle's boot loader restarts on "A": a copy said before
            // it left is gone with the old node.
            if (std::string(c.extra) == "begin" && !loaderCradle) want = pre + begin + begin + "6";
            if (std::string(c.extra) == "length") want = pre + begin + "66";
            EXPECT_EQ(bench.cradle->LastJob().commands, want);
        }
    }
}

TEST(UsbForward, WithLongReportsACommandAskedForAgainIsNotSentTwice) {
    // A device that keeps asking for the begin command after it went out:
    // the job waits for a reply that moves on, then says why it ended.
    struct Case {
        const Job& job;
        const char* fault;
        const char* commands;
        vx::JobStep step;
    };
    const Case cases[] = {
        {kJobs[0], "reply:begin=2", "1B", vx::JobStep::BeginAskedAgain},
        {kJobs[2], "reply:begin=2", "18", vx::JobStep::BeginAskedAgain},
        {kJobs[1], "reply:length=6", "1E6", vx::JobStep::LengthAskedAgain},
        {kJobs[3], "reply:ready=0+0x01+x", "01", vx::JobStep::CommandOneAskedAgain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Trace(c.job, 65, c.fault));
        UsbBench bench(HidWith({c.fault}, CradleFor(c.job.object, 65)));
        bench.upgrader->SetReplyTimeoutMs(4000);
        const int result = bench.Run(kImage, c.job.kind, c.job.object);
        ExpectHonestEnd(bench, result, c.job, 65);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(bench.cradle->LastJob().commands, c.commands);
        EXPECT_EQ(bench.upgrader->GetFailureCode(), c.step);
        const auto texts = bench.Messages();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], kTimeOut);
        // The step's bound, from the command that went out.
        EXPECT_EQ((bench.platform.NowUs() - bench.Reports().back().atUs) / 1000u, 4000u);
    }
}

TEST(UsbForward, RequestsAheadOfTheirTurnAreReadPast) {
    // The length only after the begin command, data only after the length:
    // the begin command tells the device which image comes.
    for (int size : {34, 65}) {
        {
            SCOPED_TRACE(Trace(kJobs[0], size, "\"6\" in place of the unit's version"));
            UsbBench bench(HidWith({"reply:hhu-version=6"}, CradleFor(kHhu, size)));
            const int result = bench.Run(kImage, kApp, kHhu);
            ExpectHonestEnd(bench, result, kJobs[0], size);
            EXPECT_EQ(result, 1);
            EXPECT_EQ(bench.cradle->LastJob().commands, "1B6");
        }
        {
            SCOPED_TRACE(Trace(kJobs[1], size, "\"5\" in place of \"2\""));
            UsbBench bench(HidWith({"reply:ready=5"}, CradleFor(kHhu, size)));
            bench.upgrader->SetReplyTimeoutMs(3000);
            const int result = bench.Run(kImage, kLoader, kHhu);
            ExpectHonestEnd(bench, result, kJobs[1], size);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(bench.upgrader->GetFailureCode(), vx::JobStep::NoReplyThatMovesOn);
            // No data went out.
            EXPECT_EQ(bench.cradle->LastJob().commands, "1");
            EXPECT_EQ(bench.cradle->LastJob().imageSize, 0u);
        }
    }
}

// ---------------------------------------------------------------- the verdict

TEST(UsbForward, TheVerdictIsTheUnitsOwnReport) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        int result;
        Texts tail;
        vx::JobStep step;
    };
    const Case cases[] = {
        {"the last acknowledgement twice", {"twice:data#8"}, 1, {kSuccess}, vx::JobStep::None},
        {"the last acknowledgement again 2 s later", {"again:data#8=2000"}, 1, {kSuccess}, vx::JobStep::None},
        {"version texts first",
         {"before:final=0+0x02+V7", "before:final=P+0x02+U7"},
         1,
         {"Cradle Loader Version: V7\r\n", "HHU Loader Version: U7\r\n", kSuccess},
         vx::JobStep::None},
        {"a report of another ID first", {"bad-id:final"}, 1, {kSuccess}, vx::JobStep::None},
        {"0x00 in its place", {"reply:final=0x00"}, 0, {kTransferError, kAbort}, vx::JobStep::VerifyWrongReply},
        {"a request for the length", {"reply:final=6"}, 0, {kTransferError, kAbort}, vx::JobStep::TransferRestarted},
        {"the cradle removed", {"remove:final"}, 0, {kTimeOut, kAbort}, vx::JobStep::RemovedBeforeVerdict},
        {"nothing", {"silent:final"}, 0, {kTimeOut, kAbort}, vx::JobStep::ImageNotConfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith(c.faults, CradleFor(kHhu, 65)));
        const int result = bench.Run(kImage, kApp, kHhu);
        ExpectHonestEnd(bench, result, kJobs[0], 65);
        EXPECT_EQ(result, c.result);
        const auto texts = bench.Messages();
        ASSERT_GE(texts.size(), c.tail.size());
        EXPECT_EQ(Texts(texts.end() - static_cast<std::ptrdiff_t>(c.tail.size()), texts.end()), c.tail);
        EXPECT_EQ(bench.upgrader->GetFailureCode(), c.step);
    }
    UsbBench bench(HidWith({"reply:final=0x00"}, CradleFor(kHhu, 65)));
    ASSERT_EQ(bench.Run(kImage, kApp, kHhu), 0);
    EXPECT_EQ(bench.upgrader->GetFailureStep(), "the handheld unit did not confirm the written image (0x00 where 0x87 was expected)");
}

// ---------------------------------------------------------------- the probe

TEST(UsbForward, AFailureSaysHowTheReportSizeWasChosen) {
    struct Case {
        const char* name;
        int size;
        std::vector<std::string> faults;
        std::string note;
    };
    const Case cases[] = {
        {"a 65-byte cradle whose first answer has another report ID",
         65,
         {"bad-id:cradle-version"},
         " (34-byte reports, chosen because the answer to the 65-byte probe was no valid report (33 bytes))"},
        {"a 65-byte cradle whose first answer is cut short",
         65,
         {"short:cradle-version"},
         " (34-byte reports, chosen because the answer to the 65-byte probe was no valid report (20 bytes))"},
        {"a 65-byte cradle whose first answer is no reply of the exchange",
         65,
         {"reply:cradle-version=0x7f", "silent:ready"},
         " (65-byte reports, chosen on a first reply of code 0x7f, which is no reply of this exchange)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith(c.faults, CradleFor(kHhu, c.size)));
        bench.upgrader->SetReplyTimeoutMs(2000);
        ASSERT_EQ(bench.Run(kImage, kApp, kHhu), 0);
        const std::string step = bench.upgrader->GetFailureStep();
        ASSERT_GE(step.size(), c.note.size());
        EXPECT_EQ(step.substr(step.size() - c.note.size()), c.note) << step;
    }
    // A plain 34-byte cradle, and a failure the report size cannot explain,
    // carry no note.
    {
        UsbBench bench(HidWith({"silent:cradle-version", "silent:hhu-version", "silent:ready"}, CradleFor(kHhu, 34)));
        bench.upgrader->SetReplyTimeoutMs(2000);
        ASSERT_EQ(bench.Run(kImage, kApp, kHhu), 0);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), "the device sent no reply within the reply time-out");
    }
    UsbBench bench(HidWith({"bad-id:cradle-version", "reply:begin=8"}, CradleFor(kHhu, 34)));
    ASSERT_EQ(bench.Run(kImage, kApp, kHhu), 0);
    EXPECT_EQ(bench.upgrader->GetFailureStep(), "the device refused the image (reply \"8\")");
}

// ---------------------------------------------------------------- the matrix

// Every step a job's cradle answers at, for each fault of the grammar that
// a line or a device can bring: silence, garbage, the reply twice (at once
// and late), a reply of another step, a late reply inside the bound, the
// cradle removed, the cradle back under another node.
class UsbFaultMatrix : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(UsbFaultMatrix, SuccessOnlyWithTheExactImage) {
    const Job& job = kJobs[std::get<0>(GetParam())];
    const int size = std::get<1>(GetParam());
    std::vector<std::string> steps = {"cradle-version", "ready", "begin", "length", "data#1", "data#2", "data"};
    steps.push_back(size == 65 ? "data#8" : "data#64");
    if (job.object == kHhu) steps.push_back("hhu-version");
    if (Confirms(job, size)) steps.push_back("final");
    const std::vector<std::vector<std::string>> faults = {
        {"silent:S"},
        {"reply:S=0x7f"},
        {"bad-id:S"},
        {"short:S"},
        {"twice:S"},
        {"again:S=1"},
        {"again:S=300"},
        {"reply:S=0+0x03+V.9"},
        {"reply:S=P+0x03+U.9"},
        {"reply:S=2"},
        {"reply:S=6"},
        {"reply:S=5"},
        {"reply:S=8"},
        {"reply:S=0x87"},
        {"delay:S=3500"},
        {"remove:S"},
        {"bounce:S", "new-node=/dev/hidraw9"},
    };
    int successes = 0;
    for (const auto& step : steps) {
        for (const auto& fault : faults) {
            std::vector<std::string> texts;
            std::string label;
            for (const auto& f : fault) {
                std::string t = f;
                if (const size_t at = t.find(":S"); at != std::string::npos) t.replace(at + 1, 1, step);
                texts.push_back(t);
                label += t + " ";
            }
            SCOPED_TRACE(Trace(job, size, label));
            UsbBench bench(HidWith(texts, CradleFor(job.object, size)));
            bench.upgrader->SetReplyTimeoutMs(4000);
            const int result = bench.Run(kImage, job.kind, job.object);
            ExpectHonestEnd(bench, result, job, size);
            successes += result == 1;
        }
    }
    // Faults the exchange rides over (a late reply, a report of another
    // ID, a copy said at once) keep many jobs whole.
    EXPECT_GT(successes, 0);
}

std::string MatrixName(const testing::TestParamInfo<std::tuple<int, int>>& param) {
    static const char* const kNames[] = {"HhuApp", "HhuLoader", "CradleApp", "CradleLoader"};
    return std::string(kNames[std::get<0>(param.param)]) + "_" + std::to_string(std::get<1>(param.param));
}

INSTANTIATE_TEST_SUITE_P(AllJobs, UsbFaultMatrix, testing::Combine(testing::Range(0, 4), testing::Values(34, 65)),
                         MatrixName);
