// The USB jobs end to end against the simulated HID cradle, on the virtual
// clock: report sizes, the exchange the cradle leads, its restarts, faults.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/device_text.h"
#include "usb_harness.h"

using namespace vxtest;
using vx::sim::HidSimOptions;
using Texts = std::vector<std::string>;

namespace {

// These texts are compared whole, so the space before the colon in "Error : Time out !" and the
// closing CR LF count. A change of wording in the upgrader has to be repeated here.
const std::string kUpdating = "Updating, don't remove power ...\r\n";
const std::string kSuccess = "Update success.\r\n";
const std::string kAbort = "Error: Updating abort !\r\n";
const std::string kWrongLoader = "Error: Wrong boot loader file !\r\n";
const std::string kTransferError = "Error: Transfer data error !\r\n";
const std::string kTimeOut = "Error : Time out !\r\n";
const std::string kCantOpenPort = "Error: Can't open communication port !\r\n";
// The label in front of a version depends on the job: the cradle's own Loader job calls the
// cradle's version "BIOS" where the other three say "Loader", and the handheld unit's version is
// "Loader" for APP and "BIOS" for Loader.
const std::string kCradleLoader = "Cradle Loader Version: V1.02\r\n";
const std::string kCradleBios = "Cradle BIOS Version: VXC BIOS V1.00\r\n";
const std::string kHhuLoader = "HHU Loader Version: V2.10\r\n";
const std::string kHhuBios = "HHU BIOS Version: V2.10\r\n";

// ---------------------------------------------------------------- main paths

struct JobCase {
    const char* name;
    int kind;
    int object;
    // One character per command, data reports left out. A 65-byte probe that a 34-byte cradle
    // ignores is not in it, so the same string holds for both report sizes.
    std::string commands;  // as the cradle took them
    // In order, the cradle's version first and "Update success." last. Tests below rely on both
    // ends: one drops the last text to build a failed job, another repeats the first.
    Texts texts;
};

// The begin command tells which image comes: B and E are APP and Loader for the handheld unit, 8
// and A the same for the cradle. 6 announces the length. The cradle's Loader job probes with 0 and
// has to send 1 before its begin command; the others probe with 1.
const JobCase kJobs[] = {
    {"handheld unit, APP", kApp, kHhu, "1B6", {kCradleLoader, kHhuLoader, kUpdating, kSuccess}},
    {"handheld unit, Loader", kLoader, kHhu, "1E6", {kCradleLoader, kHhuBios, kUpdating, kSuccess}},
    {"cradle, APP", kApp, kCradle, "186", {kCradleLoader, kUpdating, kSuccess}},
    {"cradle, Loader", kLoader, kCradle, "01A6", {kCradleBios, kUpdating, kSuccess}},
};

// The image is sent in blocks of 256 bytes, so 1000 bytes become 1024: the last block carries 232
// image bytes and 24 zeros. One progress value per block gives 25, 50, 75 and 100.
TEST(UsbJob, AllFourJobsWithBothReportSizesWriteTheImage) {
    const auto image = RandomImage(1000);  // 4 blocks, the last one short
    for (int size : {65, 34}) {
        for (const auto& c : kJobs) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + "-byte reports");
            UsbBench bench(CradleFor(c.object, size));
            ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
            EXPECT_EQ(bench.Messages(), c.texts);
            EXPECT_EQ(bench.recorder->Progress(), (std::vector<int>{25, 50, 75, 100}));
            const auto job = bench.cradle->LastJob();
            EXPECT_EQ(job.commands, c.commands);
            EXPECT_EQ(job.announcedSize, 1024u);
            EXPECT_TRUE(job.complete);
            EXPECT_IMAGE(job.image, ZeroPadded(image));
            // The cradle restarts once as a normal part of its own jobs, and not at all while it
            // passes an image on to the handheld unit.
            EXPECT_EQ(job.restarts, c.object == kCradle ? 1 : 0);

            // After the probe every report has the size the cradle takes;
            // data goes in 32-byte reports, one reply each, or in 64-byte
            // quarters, one reply per block.
            const auto reports = bench.Reports();
            ASSERT_GE(reports.size(), 2u);
            EXPECT_EQ(reports[0].bytes.size(), 65u);
            // Index of the first report after the probing. A 65-byte cradle answers report 0; a
            // 34-byte one lets it pass and gets the probe again as report 1, so its commands start
            // at 2.
            const size_t from = size == 65 ? 1 : 2;
            for (size_t i = from; i < reports.size(); ++i) EXPECT_EQ(reports[i].bytes.size(), size_t(size)) << i;
            const size_t commandReports = c.commands.size() - 1;  // the probe is counted above
            // What is left after probes and commands is data: 1024 bytes make 16 reports of 64
            // bytes or 32 reports of 32. For "1B6" at 34 bytes that is 36 reports in total: 2
            // probes, 2 commands and 32 data reports.
            EXPECT_EQ(reports.size() - from - commandReports, size == 65 ? 16u : 32u);

            EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
            // The choice of short reports belongs to one job. It reads 0 again even after a job
            // that ran with 34-byte reports, so the next job probes afresh.
            EXPECT_EQ(bench.upgrader->GetShortReports(), 0);
            EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);
        }
    }
}

// A one-byte image still fills a whole block, so the length report announces 256 and the data
// reports after the first hold nothing but padding. That makes every byte of the two layouts
// predictable.
TEST(UsbJob, LengthAndDataReportsAreLaidOutByteForByte) {
    const std::vector<uint8_t> image = {0xAB};
    for (int size : {65, 34}) {
        SCOPED_TRACE(size);
        UsbBench bench(CradleFor(kHhu, size));
        ASSERT_EQ(bench.Run(image, kApp, kHhu), 1);
        const auto reports = bench.Reports();
        // probe(s), begin, length, data
        const size_t lengthAt = size == 65 ? 2 : 3;
        ASSERT_GT(reports.size(), lengthAt + 1);
        const auto& length = reports[lengthAt].bytes;
        // Byte 0 is the report ID, zero here, and byte 1 the command. The length starts at byte 2,
        // low byte first: 256 is 0x0100, so byte 2 stays 0 and byte 3 is 1.
        std::vector<uint8_t> want(size_t(size), 0);
        want[1] = '6';
        want[3] = 0x01;  // 256, little-endian
        EXPECT_EQ(length, want);
        const auto& data = reports[lengthAt + 1].bytes;
        // A short data report spends a byte on the command "5" and carries 32 image bytes from
        // index 2. A long one has no room for it: 64 image bytes follow the report ID directly, so
        // the device must know from the exchange that data is due.
        std::vector<uint8_t> first(size_t(size), 0);
        if (size == 34) {
            first[1] = '5';
            first[2] = 0xAB;
        } else {
            first[1] = 0xAB;  // no command byte
        }
        EXPECT_EQ(data, first);
        EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
        // One block of 256 bytes is 4 reports of 64 bytes or 8 reports of 32.
        EXPECT_EQ(reports.size() - lengthAt - 1, size == 65 ? 4u : 8u);
        // The quarters of a block follow each other 1 ms apart; each short
        // report waits for its reply (1 ms here).
        for (size_t i = lengthAt + 2; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].atUs - reports[i - 1].atUs, 1000u) << i;
        }
    }
}

// An empty image is a valid job: the length goes out as 0, the exchange ends in success with the
// usual texts, and there is no progress because no block exists to count. It is not padded up to
// one block.
TEST(UsbJob, EmptyImageAnnouncesZeroAndSendsNoData) {
    for (int size : {65, 34}) {
        for (const auto& c : kJobs) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size));
            UsbBench bench(CradleFor(c.object, size));
            ASSERT_EQ(bench.Run(std::vector<uint8_t>{}, c.kind, c.object), 1);
            EXPECT_EQ(bench.Messages(), c.texts);
            EXPECT_TRUE(bench.recorder->Progress().empty());
            const auto job = bench.cradle->LastJob();
            EXPECT_TRUE(job.lengthSeen);
            EXPECT_EQ(job.announcedSize, 0u);
            EXPECT_TRUE(job.image.empty());
        }
    }
}

// ---------------------------------------------------------------- the probe

TEST(UsbProbe, LongReportsWhenTheReplyComesWithin1000Ms) {
    // 998 ms lies just inside the probe's wait of 1000 ms. The cradle must still be taken for one
    // with 65-byte reports, and the probe must not be sent a second time.
    UsbBench bench(HidWith({"delay:cradle-version=998"}, CradleFor(kHhu, 65)));
    ASSERT_EQ(bench.Run(RandomImage(300), kApp, kHhu), 1);
    const auto reports = bench.Reports();
    ASSERT_GE(reports.size(), 2u);
    for (const auto& r : reports) EXPECT_EQ(r.bytes.size(), 65u);
    // The begin command follows the reply, not the probe's time-out.
    EXPECT_LT(reports[1].atUs - reports[0].atUs, 1000000u);
}

// Two ways in which a 34-byte cradle fails to answer the long probe: it ignores the report, or the
// write itself is refused. Both must end in the same fallback, at the same moment.
TEST(UsbProbe, SilenceFor1000MsFallsBackToShortReports) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
    };
    const Case cases[] = {
        {"long report ignored", {}},
        {"long report refused by the write", {"refuse-other-sizes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith(c.faults, CradleFor(kHhu, 34)));
        ASSERT_EQ(bench.Run(RandomImage(300), kApp, kHhu), 1);
        // A refused report never reaches the cradle.
        auto reports = bench.Reports();
        ASSERT_GE(reports.size(), 2u);
        if (reports[0].bytes.size() == 65) {
            EXPECT_EQ(reports[0].bytes[1], '1');
            EXPECT_EQ(reports[0].atUs, bench.startedUs);
            reports.erase(reports.begin());
        }
        EXPECT_EQ(reports[0].bytes.size(), 34u);
        EXPECT_EQ(reports[0].bytes[1], '1');
        // The probe's reply wait is 1000 ms; the write itself takes no time here.
        EXPECT_EQ(reports[0].atUs - bench.startedUs, 1000000u);
        // RandomImage gives the same bytes for the same arguments, so the expected image can be
        // made again instead of being kept.
        EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(RandomImage(300)));
    }
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    const char* name;
    int kind;
    int object;
    int reportSize;
    std::vector<std::string> faults;
    Texts texts;
    // The code tells apart failures whose texts are the same. A missing final report and a cradle
    // that was removed before it both end in "Time out" and "abort", but give ImageNotConfirmed
    // and RemovedBeforeVerdict.
    vx::JobStep step;
    // Set on the upgrader for every case, so a case that leaves it out runs with 30 s and not with
    // the upgrader's own default of 60 s.
    uint32_t replyTimeoutMs = 30000;
    int maxReportSize = -1;  // the interface lets longer reports through
};

// "wedge" names the step whose reply still arrives; the write after it hangs, so "wedge:ready"
// makes the begin command fail. "bad-id" and "short" put a spoilt report in front of the real one,
// which is why cases that must fail add "silent" for the same step. The image has 8 blocks: with
// short reports data#9 is the first report of block 2, with long ones data#2 is block 2 itself.
TEST(UsbJob, EveryFailureEndsWithItsTexts) {
    // Reply time-outs shortened to 2 s where writes hang: a hung write waits
    // for as long as a reply would.
    const FailureCase cases[] = {
        // Handheld unit.
        {"short probe cannot be written", kApp, kHhu, 34, {}, {kAbort}, vx::JobStep::ProbeNotSent, 30000, 1},
        {"begin cannot be written",
         kApp,
         kHhu,
         65,
         {"wedge:ready"},
         {kCradleLoader, kHhuLoader, kAbort},
         vx::JobStep::BeginNotSent,
         2000},
        {"length cannot be written",
         kLoader,
         kHhu,
         34,
         {"wedge:begin"},
         {kCradleLoader, kHhuBios, kAbort},
         vx::JobStep::LengthNotSent,
         2000},
        {"data cannot be written",
         kApp,
         kHhu,
         65,
         {"wedge:length"},
         {kCradleLoader, kHhuLoader, kUpdating, kAbort},
         vx::JobStep::DataNotSent,
         2000},
        {"data cannot be written, short reports",
         kApp,
         kHhu,
         34,
         {"wedge:data#3"},
         {kCradleLoader, kHhuLoader, kUpdating, kAbort},
         vx::JobStep::DataNotSent,
         2000},
        {"reply 8 to the probe, APP",
         kApp,
         kHhu,
         65,
         {"reply:ready=8"},
         {kCradleLoader, kHhuLoader, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"reply 8 to the begin, Loader",
         kLoader,
         kHhu,
         34,
         {"reply:begin=8"},
         {kCradleLoader, kHhuBios, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"reply 8 to a block",
         kApp,
         kHhu,
         65,
         {"reply:data#2=8"},
         {kCradleLoader, kHhuLoader, kUpdating, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"no final report",
         kApp,
         kHhu,
         65,
         {"silent:final"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::ImageNotConfirmed},
        {"final report of another code",
         kApp,
         kHhu,
         65,
         {"reply:final=0x00"},
         {kCradleLoader, kHhuLoader, kUpdating, kTransferError, kAbort},
         vx::JobStep::VerifyWrongReply},
        {"final report that repeats the last acknowledgement, then nothing",
         kApp,
         kHhu,
         65,
         {"reply:final=0x35"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::ImageNotConfirmed},
        {"final report with another report ID",
         kApp,
         kHhu,
         65,
         {"bad-id:final", "silent:final"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::ImageNotConfirmed},
        {"final report cut short",
         kApp,
         kHhu,
         65,
         {"short:final", "silent:final"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::ImageNotConfirmed},
        {"cradle gone before the final report",
         kApp,
         kHhu,
         65,
         {"remove:final"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::RemovedBeforeVerdict},
        {"no reply at all after the short probe",
         kApp,
         kHhu,
         34,
         {"silent:cradle-version", "silent:hhu-version", "silent:ready"},
         {kTimeOut, kAbort},
         vx::JobStep::ReplyTimeout,
         2000},
        {"no reply to the begin",
         kApp,
         kHhu,
         65,
         {"silent:begin"},
         {kCradleLoader, kHhuLoader, kTimeOut, kAbort},
         vx::JobStep::ReplyTimeout},
        {"cradle gone for good during the data",
         kApp,
         kHhu,
         34,
         {"remove:data#5"},
         {kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort},
         vx::JobStep::ReplyTimeout},
        // Cradle.
        {"cradle: short probe cannot be written",
         kLoader,
         kCradle,
         34,
         {},
         {kAbort},
         vx::JobStep::ProbeNotSent,
         30000,
         1},
        {"cradle: command 1 cannot be written",
         kLoader,
         kCradle,
         65,
         {"wedge:cradle-version"},
         {kCradleBios, kAbort},
         vx::JobStep::CommandOneNotSent,
         2000},
        {"cradle: begin cannot be written, Loader",
         kLoader,
         kCradle,
         34,
         {"wedge:ready"},
         {kCradleBios, kAbort},
         vx::JobStep::BeginNotSent,
         2000},
        {"cradle: begin cannot be written, APP",
         kApp,
         kCradle,
         65,
         {"wedge:ready"},
         {kCradleLoader, kAbort},
         vx::JobStep::BeginNotSent,
         2000},
        {"cradle: length cannot be written",
         kApp,
         kCradle,
         34,
         {"wedge:begin"},
         {kCradleLoader, kAbort},
         vx::JobStep::LengthNotSent,
         2000},
        {"cradle: data cannot be written",
         kLoader,
         kCradle,
         65,
         {"wedge:length"},
         {kCradleBios, kUpdating, kAbort},
         vx::JobStep::DataNotSent,
         2000},
        {"cradle: no return after A",
         kLoader,
         kCradle,
         65,
         {"no-return"},
         {kCradleBios, kAbort},
         vx::JobStep::CradleNotBack},
        {"cradle: no return after the version reply",
         kApp,
         kCradle,
         34,
         {"no-return"},
         {kCradleLoader, kAbort},
         vx::JobStep::CradleNotBack},
        {"cradle: back only after 5 s",
         kLoader,
         kCradle,
         65,
         {"restart=5100"},
         {kCradleBios, kAbort},
         vx::JobStep::CradleNotBack},
        {"cradle: reply 8, Loader",
         kLoader,
         kCradle,
         65,
         {"reply:begin=8"},
         {kCradleBios, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"cradle: reply 8, APP",
         kApp,
         kCradle,
         34,
         {"reply:ready=8"},
         {kCradleLoader, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"cradle: reply 8 to a data report",
         kApp,
         kCradle,
         34,
         {"reply:data#9=8"},
         {kCradleLoader, kUpdating, kWrongLoader, kAbort},
         vx::JobStep::ImageRefused},
        {"cradle: no reply after its return",
         kLoader,
         kCradle,
         65,
         {"silent:begin"},
         {kCradleBios, kTimeOut, kAbort},
         vx::JobStep::ReplyTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 1 makes the 65-byte probe and the 34-byte one both too long to be written.
        // That is how the two ProbeNotSent cases come about without any fault in the list.
        UsbBench bench(HidWith(c.faults, CradleFor(c.object, c.reportSize)), c.maxReportSize);
        bench.upgrader->SetReplyTimeoutMs(c.replyTimeoutMs);
        ASSERT_EQ(bench.Run(RandomImage(2000), c.kind, c.object), 0);
        EXPECT_EQ(bench.Messages(), c.texts);
        EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
        // A failed job must leave nothing behind for the next: the port is closed and the choice
        // of short reports is undone, as after a success.
        EXPECT_EQ(bench.upgrader->GetShortReports(), 0);
        // Every failure names its step, as a code and in words.
        EXPECT_EQ(bench.upgrader->GetFailureCode(), c.step);
        EXPECT_FALSE(bench.upgrader->GetFailureStep().empty());
    }
}

// Here the start itself returns 0, so no job runs. The reason still reaches the callback as a
// text, and what the start had opened is closed again.
TEST(UsbJob, StartFailures) {
    {
        SCOPED_TRACE("no cradle attached: another HID device and a cradle of release 0x0100");
        vx::virt::VirtualPlatform platform;
        platform.AddDevice(kKeyboardPath, std::make_shared<NullHidModel>(),
                           vx::virt::HidOptions(0x046d, 0xc31c, 0x0200));
        // The same vendor and product numbers as the cradle the other tests attach, but release
        // 0x0100 instead of 0x0200. The search must compare the release as well, or it would open
        // this device.
        platform.AddDevice("/old{4d1e55b2-f16f-11cf-88cb-001111000030}", std::make_shared<NullHidModel>(),
                           vx::virt::HidOptions(0x8865, 0x8856, 0x0100));
        CVX7K30UpgradeUtil up(&platform);
        TempDir dir;
        Recorder rec;
        EXPECT_EQ(up.StartUsbUpgrade(dir.Write("a.bin", RandomImage(10)), kApp, kHhu, &rec, ""), 0);
        EXPECT_EQ(rec.Messages(), Texts{kCantOpenPort});
        EXPECT_EQ(up.IsFileOpen(), 0);
        EXPECT_EQ(up.UsbPort().IsOpen(), 0);
    }
    {
        SCOPED_TRACE("image cannot be opened");
        UsbBench bench;
        // The text depends on the kind of image: a missing APP file is an "application file", a
        // missing Loader file a "boot loader file".
        for (int kind : {kApp, kLoader}) {
            Recorder rec;
            EXPECT_EQ(bench.upgrader->StartUsbUpgrade(bench.dir.Path("missing.bin"), kind, kHhu, &rec, ""), 0);
            EXPECT_EQ(rec.Messages(), Texts{kind == kApp ? "Error: Can't open application file ! \r\n"
                                                         : "Error: Can't open boot loader file ! \r\n"});
        }
        EXPECT_EQ(bench.cradle->Opens(), 0);  // the device is not touched
    }
    {
        SCOPED_TRACE("a device path is opened directly");
        // A cradle that the search passes by: only its path reaches it.
        UsbBench bench({}, -1, false);
        Recorder rec;
        // An empty device path means a search, which does not find this cradle. The start after it
        // names the node and succeeds, which also shows that a failed start does not block the
        // upgrader.
        EXPECT_EQ(bench.upgrader->StartUsbUpgrade(bench.dir.Write("a.bin", RandomImage(10)), kApp, kHhu, &rec, ""), 0);
        EXPECT_EQ(rec.Messages(), Texts{kCantOpenPort});
        ASSERT_EQ(bench.Run(RandomImage(10), kApp, kHhu, kCradleNode), 1);
        // Opened by its node, the port still reports the stable path. The node can change when the
        // cradle comes back, the stable path does not, so the port can find the device again.
        EXPECT_EQ(bench.upgrader->UsbPort().GetPath(), kCradlePath);
        EXPECT_EQ(bench.cradle->LastJob().commands, "1B6");
    }
    {
        SCOPED_TRACE("no worker thread");
        UsbBench bench;
        // The thread is the last thing a start needs, so the port and the image file must be given
        // back when it fails. The only text is the general abort, without a reason before it.
        bench.platform.SetThreadStartFails(true);
        Recorder rec;
        EXPECT_EQ(bench.upgrader->StartUsbUpgrade(bench.dir.Write("a.bin", RandomImage(10)), kApp, kHhu, &rec, ""), 0);
        EXPECT_EQ(rec.Messages(), Texts{kAbort});
        EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
        EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);
    }
}

TEST(UsbJob, SecondStartWhileAJobRunsIsRefusedAndChangesNothing) {
    // The virtual clock runs a job in next to no real time, so a second start would hardly meet a
    // running one. Stalling the reads holds the first job in its exchange for as long as the test
    // needs.
    UsbBench bench(CradleFor(kHhu, 65));
    vx::virt::VirtualPlatform& platform = bench.platform;
    // Once the probe has its reply, reads hang in real time until released.
    platform.ScheduleCall(platform.NowUs() + 500, [&platform] { platform.SetStalled(true); });
    Recorder first;
    const auto image = RandomImage(600);
    ASSERT_EQ(bench.upgrader->StartUsbUpgrade(bench.dir.Write("a.bin", image), kApp, kHhu, &first, ""), 1);
    // Without this wait the second start could come before the worker has reached its read, and
    // the test would depend on thread timing.
    platform.WaitForStalledReader();

    Recorder second;
    // Kind, target and image all differ from the first job's. If the refused start changed any
    // state of the running job, the commands or the image checked at the end would show it.
    EXPECT_EQ(
        bench.upgrader->StartUsbUpgrade(bench.dir.Write("b.bin", RandomImage(10, 9)), kLoader, kCradle, &second, ""),
        0);
    // The refusal goes to the second caller's own callback as "Updating, ...", the same text a
    // running job uses. The first caller hears nothing of it.
    EXPECT_EQ(second.Messages(), Texts{kUpdating});

    platform.SetStalled(false);
    // The completion report and the end of the busy state are two events, so both are waited for
    // before the results are read.
    ASSERT_TRUE(first.WaitComplete());
    bench.WaitIdle();
    EXPECT_EQ(first.Results(), std::vector<int>{1});
    EXPECT_EQ(first.Messages(), (Texts{kCradleLoader, kHhuLoader, kUpdating, kSuccess}));
    EXPECT_EQ(bench.cradle->LastJob().commands, "1B6");
    EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
}

// ---------------------------------------------------------------- the waits

TEST(UsbWaits, FinalReportWithin45Seconds) {
    struct Case {
        uint32_t finalDelayMs;
        int result;
        Texts tail;
        uint64_t endedMs;  // after the last data report
    };
    const Case cases[] = {
        {44000, 1, {kSuccess}, 44000},
        // The final check begins with the reply "5", 1 ms after the block.
        {46000, 0, {kTimeOut, kAbort}, 45001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalDelayMs);
        HidSimOptions o = CradleFor(kHhu, 65);
        o.finalDelayMs = c.finalDelayMs;
        UsbBench bench(o);
        ASSERT_EQ(bench.Run(RandomImage(600), kLoader, kHhu), c.result);
        Texts want = {kCradleLoader, kHhuBios, kUpdating};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(bench.Messages(), want);
        const auto reports = bench.Reports();
        // Nothing goes out after the last quarter of the last block, so the last report recorded
        // is the one both delays are counted from.
        const uint64_t lastBlockUs = reports.back().atUs;
        const uint64_t endedMs = (bench.platform.NowUs() - lastBlockUs) / 1000u;
        EXPECT_EQ(endedMs, c.endedMs);
    }
}

TEST(UsbWaits, ReplyWaitIsBoundedByTheReplyTimeOut) {
    struct Case {
        uint32_t setMs;  // 0: the default
        uint32_t endsAfterMs;
    };
    // The default outlasts the 45 s the handheld unit may take to write.
    for (const Case& c : {Case{0, 60000}, Case{30000, 30000}, Case{4000, 4000}}) {
        SCOPED_TRACE(c.setMs);
        // The device takes the length and says nothing. The wait is then counted from the last
        // report that went out, which is the length command.
        UsbBench bench(HidWith({"silent:length"}, CradleFor(kHhu, 65)));
        // 0 stands for "do not call the setter", so that the first case tests the value the
        // upgrader starts with. It is not passed on as a time-out of zero.
        if (c.setMs) bench.upgrader->SetReplyTimeoutMs(c.setMs);
        ASSERT_EQ(bench.Run(RandomImage(600), kApp, kHhu), 0);
        // "Updating, ..." is there although the device gave no answer to the length: it is shown
        // when the length has been sent, not when the first data is asked for.
        EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort}));
        const uint64_t lengthAtUs = bench.Reports().back().atUs;
        EXPECT_EQ((bench.platform.NowUs() - lengthAtUs) / 1000u, c.endsAfterMs);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), "the device sent no reply within the reply time-out");
    }
}

TEST(UsbWaits, DefaultReplyBoundOutlastsTheDevicesOwnWrite) {
    // Without a final report the answer to the last data report is the
    // device's verdict; it may come only once the image is written (up to
    // 45 s), and the job must still be waiting then.
    vx::virt::VirtualPlatform platform;
    CVX7K30UpgradeUtil defaults(&platform);
    // Two separate values: 60 s for USB replies, 30 s for the serial line. Only the USB one has to
    // outlast the 45 s that the device may need for writing.
    EXPECT_GE(defaults.GetUsbReplyTimeoutMs(), 60000u);
    EXPECT_EQ(defaults.GetReplyTimeoutMs(), 30000u);  // the serial line keeps its own
    struct Case {
        const char* name;
        int kind;
        int object;
        int size;
        const char* lastAnswer;  // 4 blocks
    };
    // Jobs that get no final report, so the answer to the last data report decides. 1000 bytes are
    // 4 blocks, hence data#4 with long reports and data#32 with short ones. A delay of 50 s lies
    // between the device's 45 s and the default bound of 60 s.
    const Case cases[] = {
        {"handheld unit, 34-byte reports", kApp, kHhu, 34, "delay:data#32=50000"},
        {"cradle, 65-byte reports", kApp, kCradle, 65, "delay:data#4=50000"},
        {"cradle Loader, 34-byte reports", kLoader, kCradle, 34, "delay:data#32=50000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith({c.lastAnswer}, CradleFor(c.object, c.size)));
        const auto image = RandomImage(1000);
        ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
        EXPECT_EQ(bench.Messages().back(), kSuccess);
        EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
        EXPECT_GE(bench.platform.NowUs() - bench.Reports().back().atUs, 50000000u);
    }
}

// The wait for the cradle's return lasts 5 s and ends at the arrival of any HID device, not just
// the cradle. An arrival that came before the wait began must not end it, or the job would go on
// while the cradle is still there and about to leave.
TEST(UsbWaits, ReturnWaitCountsOnlyArrivalsAfterItsStart) {
    // The cradle boot loader comes back 8 s after "A", later than 5 s.
    struct Case {
        const char* name;
        int kind;
        bool keyboardDuringWait;
        bool keyboardBeforeWait;
        int result;
        Texts texts;
    };
    const Case cases[] = {
        {"Loader, nothing arrives", kLoader, false, false, 0, {kCradleBios, kAbort}},
        {"Loader, an arrival before the wait does not count", kLoader, false, true, 0, {kCradleBios, kAbort}},
        {"Loader, any HID arrival ends the wait", kLoader, true, false, 1, {kCradleBios, kUpdating, kSuccess}},
        {"APP, nothing arrives", kApp, false, false, 0, {kCradleLoader, kAbort}},
        {"APP, any HID arrival ends the wait", kApp, true, false, 1, {kCradleLoader, kUpdating, kSuccess}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply that leads to the restart comes 100 ms after its command.
        const char* late = c.kind == kLoader ? "delay:ready=100" : "delay:cradle-version=100";
        UsbBench bench(HidWith({"restart=8000", late}, CradleFor(kCradle, 65)));
        const uint64_t t0 = bench.platform.NowUs();
        auto keyboard = [] { return std::make_shared<NullHidModel>(); };
        if (c.keyboardBeforeWait) {
            // 50 ms is before the wait, which begins at about 100 ms.
            bench.platform.ScheduleAddDevice(t0 + 50000, kKeyboardPath, keyboard(),
                                             vx::virt::HidOptions(0x046d, 0xc31c, 0x0100));
        }
        if (c.keyboardDuringWait) {
            // 1.5 s is within the 5 s wait but long before the cradle's return after 8 s. The job
            // goes on without a cradle, sits in the next reply wait, and picks the cradle up when
            // it arrives. The reply time-out must be long enough for that.
            bench.platform.ScheduleAddDevice(t0 + 1500000, kKeyboardPath, keyboard(),
                                             vx::virt::HidOptions(0x046d, 0xc31c, 0x0100));
        }
        ASSERT_EQ(bench.Run(RandomImage(700), c.kind, kCradle), c.result);
        EXPECT_EQ(bench.Messages(), c.texts);
        if (c.result == 0) {
            // The 5 s wait ran out (it began just after 100 ms).
            EXPECT_GE(bench.ElapsedMs(), 5100u);
            EXPECT_LT(bench.ElapsedMs(), 5200u);
        } else {
            EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(RandomImage(700)));
            EXPECT_GE(bench.ElapsedMs(), 8000u);  // the rest came from the cradle once it was back
        }
    }
}

// A removal within a reply wait does not end the job. The port is opened again at the arrival, and
// the exchange goes on where it stood, without a block sent twice or left out. 700 bytes make 3
// blocks, so data#3 with long reports is the last one.
TEST(UsbWaits, RemovalAndReturnDuringAReplyWait) {
    struct Case {
        const char* name;
        int kind;
        int object;
        int size;
        std::vector<std::string> faults;
        std::string devicePath;  // not empty: a cradle that the search passes by
    };
    const Case cases[] = {
        {"handheld unit, block 2", kApp, kHhu, 65, {"bounce:data#2"}, ""},
        {"handheld unit, report 5", kLoader, kHhu, 34, {"bounce:data#5"}, ""},
        {"handheld unit, under a new node", kApp, kHhu, 65, {"bounce:data#2", "new-node=/dev/hidraw9"}, ""},
        {"opened by its node, back under a new one",
         kApp,
         kHhu,
         34,
         {"bounce:length", "new-node=/dev/hidraw9"},
         kCradleNode},
        {"cradle, after its restart, under new nodes",
         kApp,
         kCradle,
         65,
         {"bounce:data#3", "new-node=/dev/hidraw9"},
         ""},
        {"just before the final report", kApp, kHhu, 65, {"bounce:data#3"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that gives a device path also hides the cradle from the search, so success proves
        // that the reopening works from the path alone.
        UsbBench bench(HidWith(c.faults, CradleFor(c.object, c.size)), -1, c.devicePath.empty());
        const auto image = RandomImage(700);
        ASSERT_EQ(bench.Run(image, c.kind, c.object, c.devicePath), 1);
        const auto job = bench.cradle->LastJob();
        EXPECT_IMAGE(job.image, ZeroPadded(image));
        // The cradle's own jobs include one restart anyway, and the bounce adds another: 2 there,
        // 1 for the handheld unit.
        EXPECT_EQ(job.restarts, c.object == kCradle ? 2 : 1);
        EXPECT_GE(bench.cradle->Opens(), 2);
        EXPECT_EQ(bench.upgrader->UsbPort().GetPath(), kCradlePath);
        // A second entry in the list is the new node. These cases must reopen by the stable path,
        // because the node used for the first opening no longer exists.
        if (c.faults.size() > 1) {
            EXPECT_EQ(bench.platform.NodePath(kCradlePath), "/dev/hidraw9");
            // Nothing answers under the old node any more.
            EXPECT_EQ(bench.platform.OpenDevice(kCradleNode), nullptr);
        }
        EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
    }
}

TEST(UsbWaits, CradleAwayLongerThanTheReplyTimeOutEndsTheJob) {
    // 70 s away against the default reply time-out of 60 s: the cradle would come back, but too
    // late. The absence counts against the same bound as silence does.
    UsbBench bench(HidWith({"bounce:data#2", "restart=70000"}, CradleFor(kHhu, 65)));
    ASSERT_EQ(bench.Run(RandomImage(700), kApp, kHhu), 0);
    EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, kHhuLoader, kUpdating, kTimeOut, kAbort}));
    EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
}

TEST(UsbWaits, DestroyingTheUpgraderEndsAReplyWaitPromptly) {
    auto bench = std::make_unique<UsbBench>(CradleFor(kHhu, 65));
    // The largest value, about 49 days, so the wait cannot run out by itself and the destructor
    // has to end it.
    bench->upgrader->SetReplyTimeoutMs(0xFFFFFFFFu);
    // Once the probe has its reply, reads hang in real time: the job sits
    // in a reply wait.
    vx::virt::VirtualPlatform& platform = bench->platform;
    platform.ScheduleCall(platform.NowUs() + 500, [&platform] { platform.SetStalled(true); });
    Recorder rec;
    ASSERT_EQ(bench->upgrader->StartUsbUpgrade(bench->dir.Write("i.bin", RandomImage(10)), kApp, kHhu, &rec, ""), 1);
    platform.WaitForStalledReader();
    // Measured on the real clock, because the virtual one does not show how long a thread is
    // blocked while reads are stalled.
    const auto start = std::chrono::steady_clock::now();
    bench->upgrader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A job cut off by the destructor reports no result, so the callback is not called for an
    // upgrader that is going away.
    EXPECT_TRUE(rec.Results().empty());
    platform.SetStalled(false);
}

// A device message that comes right as the job ends (here: the cradle's
// arrival, announced the moment the job closes the port) must not leave the
// port open afterwards.
TEST(UsbWaits, FinishedJobLeavesTheCradleClosedDespiteALateArrival) {
    UsbBench bench(CradleFor(kHhu, 65));
    bench.platform.CallAfterClose(kCradlePath, [] {
        GetDeviceManager().OnDeviceChange(vx::kDeviceArrival, vx::kDeviceTypeInterface, kCradlePath);
    });
    ASSERT_EQ(bench.Run(RandomImage(300), kApp, kHhu), 1);
    EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
    // One opening for the whole job. A second would mean that the late arrival had made the
    // finished job's port open again.
    EXPECT_EQ(bench.cradle->Opens(), 1);
}

// ---------------------------------------------------------------- replies

TEST(UsbReplies, VersionTextsTakeTheirLengthAndAreShownEscaped) {
    const std::string forty = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
    struct Case {
        const char* name;
        std::string version;
        std::vector<std::string> faults;
        std::string shown;
    };
    const Case cases[] = {
        {"n = 0", "V2.10", {"version-length:hhu-version=0"}, ""},
        {"n = 5", "ABCDEFGH", {"version-length:hhu-version=5"}, "ABCDE"},
        {"n above 30", forty, {}, forty.substr(0, 30)},
        // The zero bytes that pad the text to its length are not shown.
        {"n = 255", "XY", {"version-length:hhu-version=255"}, "XY"},
        {"n = 8, text of 5", "V1.02", {"version-length:hhu-version=8"}, "V1.02"},
        {"control characters", "V\x01\x1b[2J\x7f\x9b\xa0\\ok", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HidSimOptions o = CradleFor(kHhu, 65);
        o.hhuVersion = c.version;
        UsbBench bench(HidWith(c.faults, o));
        ASSERT_EQ(bench.Run(RandomImage(10), kApp, kHhu), 1);
        const auto texts = bench.Messages();
        ASSERT_GE(texts.size(), 2u);
        // For the case with control characters the expected text is written out by hand. Made with
        // EscapeDeviceText like the others, it would agree with the upgrader even if the escaping
        // itself changed.
        std::string want = c.shown;
        if (std::string(c.name) == "control characters")
            want = "V\\x01\\x1b[2J\\x7f\\x9b\\xa0\\\\ok";
        else
            want = vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(c.shown.data()), c.shown.size());
        // Index 1, because the cradle's version comes first and the handheld unit's follows it.
        EXPECT_EQ(texts[1], "HHU Loader Version: " + want + "\r\n");
    }
}

// Reports that mean nothing at their step are read past, and the wait goes on to the real reply. A
// few known codes do have an effect out of turn: a version is shown again, and with short reports
// a request sends its command again, so "2" after the length gives "1B6B6" and a second "Updating,
// ...".
TEST(UsbReplies, UnknownCodesAndBadReportsAreSkipped) {
    struct Case {
        const char* name;
        int kind;
        int object;
        int size;
        std::vector<std::string> faults;
        Texts texts;
        std::string commands;
    };
    const Texts hhu = {kCradleLoader, kHhuLoader, kUpdating, kSuccess};
    const Case cases[] = {
        {"unknown codes", kApp, kHhu, 65, {"before:ready=7", "before:begin=0x87", "before:data#2=1+3+4"}, hhu, "1B6"},
        {"bad report ID, short and empty reports",
         kApp,
         kHhu,
         34,
         {"bad-id:begin", "short:length", "empty:data#3", "bad-id:data#4"},
         hhu,
         "1B6"},
        {"version replies again",
         kApp,
         kHhu,
         65,
         {"before:length=P+0x02+ok", "before:data#1=0+0x00"},
         {kCradleLoader, kHhuLoader, kUpdating, "HHU Loader Version: ok\r\n", "Cradle Loader Version: \r\n", kSuccess},
         "1B6"},
        {"ready again after the length: the begin goes again (34-byte reports)",
         kApp,
         kHhu,
         34,
         {"reply:length#1=2"},
         {kCradleLoader, kHhuLoader, kUpdating, kUpdating, kSuccess},
         "1B6B6"},
        {"cradle ignores P and 0x87",
         kApp,
         kCradle,
         65,
         {"before:begin=P+0x02+no", "before:length=0x87"},
         {kCradleLoader, kUpdating, kSuccess},
         "186"},
        {"cradle Loader: a second 0 sends 1 again",
         kLoader,
         kCradle,
         34,
         {"before:ready#1=0+0x01+x"},
         {kCradleBios, "Cradle BIOS Version: x\r\n", kUpdating, kSuccess},
         "011A6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith(c.faults, CradleFor(c.object, c.size)));
        const auto image = RandomImage(900);
        ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
        EXPECT_EQ(bench.Messages(), c.texts);
        EXPECT_EQ(bench.cradle->LastJob().commands, c.commands);
        EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
    }
}

// A reply said twice must not count as the answer to the report after it:
// the host would then run one report ahead of the device, and the loss of a
// later report would go unnoticed (a job without a final report would end
// with "Update success." while the device lacks a report or a block).
TEST(UsbReplies, ARepeatedReplyIsNoAnswerToTheNextReport) {
    const auto image = RandomImage(2048);  // 8 blocks: 64 short reports
    for (int size : {34, 65}) {
        for (const auto& c : kJobs) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + "-byte reports");
            {
                SCOPED_TRACE("said twice, then a later report lost");
                // The copy of the answer to data#2 must not be taken for the answer to data#3. If
                // it were, the host would be one report ahead, the loss of data#5 would be covered
                // up, and the job would end in success.
                UsbBench bench(HidWith({"twice:data#2", "lose:data#5"}, CradleFor(c.object, size)));
                bench.upgrader->SetReplyTimeoutMs(3000);
                EXPECT_EQ(bench.Run(image, c.kind, c.object), 0);
                // The texts of the clean run without "Update success.", which is replaced by the
                // two texts of a time-out.
                Texts want(c.texts.begin(), c.texts.end() - 1);  // up to "Updating, ..."
                want.push_back(kTimeOut);
                want.push_back(kAbort);
                EXPECT_EQ(bench.Messages(), want);
                EXPECT_FALSE(bench.cradle->LastJob().complete);
                // It waited for the answer to the lost one (from the pause
                // after the last quarter of a block), and sent nothing more.
                const auto reports = bench.Reports();
                EXPECT_EQ((bench.platform.NowUs() - reports.back().atUs) / 1000u, size == 65 ? 3001u : 3000u);
                EXPECT_EQ(bench.upgrader->GetFailureStep(), "the device sent no reply within the reply time-out");
            }
            {
                SCOPED_TRACE("said twice, nothing lost");
                UsbBench bench(HidWith({"twice:data#2"}, CradleFor(c.object, size)));
                EXPECT_EQ(bench.Run(image, c.kind, c.object), 1);
                EXPECT_EQ(bench.Messages(), c.texts);
                // 2048 bytes are exactly 8 blocks, so the image is compared without padding.
                EXPECT_IMAGE(bench.cradle->LastJob().image, image);
            }
        }
    }
}

// A copy said at once still belongs to the command that was answered, so the next command goes out
// once and the commands match the clean run's. This differs from the "before:ready" case above,
// where the second "0" comes after "1" was sent and is a new request.
TEST(UsbReplies, ARepeatedAnswerToACommandDoesNotSendTheNextOneTwice) {
    for (int size : {34, 65}) {
        for (const char* fault : {"twice:cradle-version", "twice:ready", "twice:begin", "twice:length"}) {
            for (const auto& c : kJobs) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + ", " + fault);
                UsbBench bench(HidWith({fault}, CradleFor(c.object, size)));
                const auto image = RandomImage(700);
                ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
                const auto job = bench.cradle->LastJob();
                // Version texts that come without a report between are all
                // shown (the cradle's own jobs go on after the first).
                const bool twiceShown = std::string(fault) == "twice:cradle-version" && c.object == kHhu;
                Texts want = c.texts;
                if (twiceShown) want.insert(want.begin(), c.texts[0]);
                EXPECT_EQ(bench.Messages(), want);
                EXPECT_EQ(job.commands, c.commands);
                EXPECT_IMAGE(job.image, ZeroPadded(image));
            }
        }
    }
}

// ---------------------------------------------------------------- devices that keep talking

// Answers every report it takes with `count` copies of `reply`, one every
// millisecond.
class ChattyHidModel : public vx::virt::IDeviceModel {
public:
    // The reply is filled with zeros to 33 bytes, a whole report as the host reads it. A shorter
    // one would be skipped as cut short and would not test the reply code.
    ChattyHidModel(std::vector<uint8_t> reply, int count) : m_reply(std::move(reply)), m_count(count) {
        m_reply.resize(33, 0);
    }
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink& link) override {
        // Delays count from the host's report: copy 0 comes after 1 ms, copy 19999 after 20 s. The
        // product is a 32-bit number of microseconds, enough for about 4.29 million copies.
        for (int i = 0; i < m_count; ++i) link.SendReport(m_reply.data(), m_reply.size(), 1000u * (i + 1));
    }

private:
    std::vector<uint8_t> m_reply;
    int m_count;
};

// The bound belongs to the step, not to a single read. If each report started the time-out again,
// 20000 replies 1 ms apart would hold the job for over 20 s instead of 3 s. The texts are bounded
// as well: of thousands of versions, eight are shown.
TEST(UsbSteps, AStepEndsAtTheReplyTimeOutHoweverMuchTheDeviceSays) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        Texts texts;
        std::string step;
    };
    const std::string version = "Cradle Loader Version: V\r\n";
    Texts versions(8, version);  // the first eight of the step
    versions.push_back(kTimeOut);
    versions.push_back(kAbort);
    const Case cases[] = {
        // The first of them decided the report size, and the cause says so.
        {"unknown codes",
         {0x00, '7'},
         {kTimeOut, kAbort},
         "the device sent no reply that moves the job on within the reply time-out (65-byte reports, chosen on a "
         "first reply of code 0x37, which is no reply of this exchange)"},
        {"its version again and again",
         {0x00, '0', 1, 'V'},
         versions,
         "the device sent no reply that moves the job on within the reply time-out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::virt::VirtualPlatform platform;
        // A platform of its own instead of the bench, because the device here is not the simulated
        // cradle.
        platform.AddDevice(kCradlePath, std::make_shared<ChattyHidModel>(c.reply, 20000),
                           vx::virt::HidOptions(0x8865, 0x8856, 0x0200));
        TempDir dir;
        Recorder rec;
        CVX7K30UpgradeUtil up(&platform);
        up.SetReplyTimeoutMs(3000);
        const uint64_t t0 = platform.NowUs();
        ASSERT_EQ(up.StartUsbUpgrade(dir.Write("a.bin", RandomImage(600)), kApp, kHhu, &rec, ""), 1);
        ASSERT_TRUE(rec.WaitComplete());
        while (up.IsBusy()) std::this_thread::yield();
        EXPECT_EQ(rec.Results(), std::vector<int>{0});
        EXPECT_EQ(rec.Messages(), c.texts);
        // From the probe: the step began when it was written.
        EXPECT_EQ((platform.NowUs() - t0) / 1000u, 3000u);
        EXPECT_EQ(up.GetFailureStep(), c.step);
    }
}

// The fifth request ends the job. In the first case "2" comes once for the probe and once after
// each of four "B" commands; the fifth "2" is counted but not answered, which leaves "1BBBB". All
// cases use 34-byte reports, where a command asked for again is sent again.
TEST(UsbSteps, ACommandTheDeviceAsksForAgainGoesOutFourTimesAtMost) {
    struct Case {
        const char* name;
        int kind;
        int object;
        int size;
        std::vector<std::string> faults;
        std::string commands;
        Texts texts;
        std::string step;
    };
    const std::string bios = "Cradle BIOS Version: x\r\n";
    const Case cases[] = {
        {"\"2\" after every begin command",
         kApp,
         kHhu,
         34,
         {"reply:begin=2"},
         "1BBBB",
         {kCradleLoader, kHhuLoader, kTimeOut, kAbort},
         "the device asked for the begin command 5 times without going on"},
        {"\"6\" after every length",
         kLoader,
         kHhu,
         34,
         {"reply:length=6"},
         "1E6666",
         {kCradleLoader, kHhuBios, kUpdating, kUpdating, kUpdating, kUpdating, kTimeOut, kAbort},
         "the device asked for the length 5 times without going on"},
        {"cradle Loader: \"0\" after every \"1\"",
         kLoader,
         kCradle,
         34,
         {"reply:ready=0+0x01+x"},
         "01111",
         {kCradleBios, bios, bios, bios, bios, kTimeOut, kAbort},
         "the device asked for the command \"1\" 5 times without going on"},
        {"cradle: \"2\" after every begin command",
         kApp,
         kCradle,
         34,
         {"reply:begin=2"},
         "18888",
         {kCradleLoader, kTimeOut, kAbort},
         "the device asked for the begin command 5 times without going on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbBench bench(HidWith(c.faults, CradleFor(c.object, c.size)));
        ASSERT_EQ(bench.Run(RandomImage(700), c.kind, c.object), 0);
        EXPECT_EQ(bench.cradle->LastJob().commands, c.commands);
        EXPECT_EQ(bench.Messages(), c.texts);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), c.step);
        // The texts say "Time out", but the job ends on the count of requests. The bound here is
        // well below the reply time-out, so a job that waited for it would fail this check.
        EXPECT_LT(bench.ElapsedMs(), 5000u);  // no time-out waited for
    }
}

// ---------------------------------------------------------------- pieces

TEST(DeviceText, ControlCharactersAreEscaped) {
    const std::vector<uint8_t> in = {'a', 0x00, 0x1F, ' ', '\\', 0x7E, 0x7F, 0x80, 0x9F, 0xA0, 0xFF, '\r', '\n'};
    EXPECT_EQ(vx::EscapeDeviceText(in.data(), in.size()), "a\\x00\\x1f \\\\~\\x7f\\x80\\x9f\\xa0\\xff\\x0d\\x0a");
    // A null pointer is allowed together with a count of 0.
    EXPECT_EQ(vx::EscapeDeviceText(nullptr, 0), "");
}

// Keeps what the cradle hands to its image sink.
class RecordingImageSink final : public vx::sim::IImageSink {
public:
    void BeginImage(uint64_t announcedSize) override {
        announced.push_back(announcedSize);
        bytes.clear();
    }
    // The bytes must come in order and without gaps, so the offset has to equal what has been
    // collected since BeginImage.
    void ImageBytes(uint64_t offset, const uint8_t* data, size_t count) override {
        EXPECT_EQ(offset, bytes.size());
        bytes.insert(bytes.end(), data, data + count);
    }
    void EndImage(bool complete) override { ended.push_back(complete); }

    std::vector<uint64_t> announced;
    std::vector<uint8_t> bytes;
    std::vector<bool> ended;
};

// Keeping reports and images can be switched off. The sink must then still get the whole image,
// and the job's record must still have its size and its completion, so that a caller can judge a
// job without the stored bytes.
TEST(HidSimRecords, ReportsAndImagesNeedNotBeKept) {
    struct Keep {
        const char* name;
        bool records;
    } keeps[] = {{"everything kept (in-process tests)", true}, {"nothing kept (demonstrations)", false}};
    struct Job {
        const char* name;
        int object, size;
        std::vector<std::string> faults;
        // The "2" after the first length sends the host back to the begin command. The transfer
        // already announced ends as incomplete, and a second one is announced and completed:
        // false, then true.
        std::vector<bool> ended;  // transfers the sink saw end
    } jobs[] = {
        {"handheld unit", kHhu, 65, {}, {true}},
        {"cradle, 34-byte reports", kCradle, 34, {}, {true}},
        {"length asked for again: the first transfer is given up", kHhu, 34, {"reply:length#1=2"}, {false, true}},
    };
    const auto image = RandomImage(1000);
    for (const auto& keep : keeps) {
        for (const auto& job : jobs) {
            SCOPED_TRACE(testing::Message() << keep.name << ", " << job.name);
            HidSimOptions o = HidWith(job.faults, CradleFor(job.object, job.size));
            o.recordReports = keep.records;
            o.keepImages = keep.records;
            UsbBench bench(o);
            RecordingImageSink sink;
            bench.cradle->SetImageSink(&sink);
            ASSERT_EQ(bench.Run(image, kApp, job.object), 1);
            const auto record = bench.cradle->LastJob();
            EXPECT_TRUE(record.complete);
            EXPECT_EQ(record.imageSize, 1024u);
            // The sink gets the image either way.
            EXPECT_IMAGE(sink.bytes, ZeroPadded(image));
            EXPECT_EQ(sink.announced.back(), 1024u);
            EXPECT_EQ(sink.ended, job.ended);
            // Empty exactly when nothing is to be kept, so this checks both settings.
            EXPECT_EQ(bench.cradle->Received().empty(), !keep.records);
            if (keep.records) {
                EXPECT_IMAGE(record.image, ZeroPadded(image));
            } else {
                EXPECT_TRUE(record.image.empty());
            }
        }
    }
}

// A fault string that is misread would make other tests pass without their fault. So the parser
// must refuse what it does not know and give a reason.
TEST(HidSimFaults, GrammarAcceptsItsFormsAndRefusesOthers) {
    for (const char* good : {"report-size=34",    "refuse-other-sizes",
                             "job=cradle",        "no-return",
                             "new-node=/dev/x",   "restart=300",
                             "silent:data#3",     "reply:begin=8",
                             "reply:final=0x35",  "before:ready=7+0x00",
                             "delay:final=44000", "version-length:hhu-version=40",
                             "remove:length",     "bounce:data#2",
                             "bad-id:final",      "short:begin",
                             "empty:data",        "wedge:ready",
                             "twice:data#2",      "twice:begin",
                             "lose:data#5",       "lose:data"}) {
        HidSimOptions o;
        std::string error;
        EXPECT_TRUE(vx::sim::ParseHidFault(good, o, error)) << good << ": " << error;
    }
    // Each of these breaks one rule. Data reports count from 1, so "data#0" names none; 0x100 does
    // not fit in a byte; "lose" works on data reports but not on the length; and "bounce", "lose"
    // and "twice" take no value.
    for (const char* bad :
         {"report-size=40", "silent:nowhere", "silent:data#0", "reply:begin=0x100", "before:ready=none", "delay:data=x",
          "bounce:data=3", "frobnicate", "job=printer", "lose:length", "lose:data=2", "twice:data=2"}) {
        HidSimOptions o;
        std::string error;
        EXPECT_FALSE(vx::sim::ParseHidFault(bad, o, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

// The virtual platform's HID side, as the USB path relies on it.
TEST(VirtualHid, EnumeratesInOrderOpensByNodeAndKeepsReportsWhole) {
    vx::virt::VirtualPlatform p;
    auto model = std::make_shared<NullHidModel>();
    p.AddDevice(kKeyboardPath, std::make_shared<NullHidModel>(), vx::virt::HidOptions(1, 2, 3));
    auto opts = vx::virt::HidOptions(0x8865, 0x8856, 0x0200, kCradleNode);
    opts.maxReportSize = 34;
    p.AddDevice(kCradlePath, model, opts);
    const auto list = p.EnumerateHidInterfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, kKeyboardPath);
    EXPECT_EQ(list[1].path, kCradlePath);
    EXPECT_EQ(list[1].versionNumber, 0x0200);
    EXPECT_EQ(p.StableDevicePath(kCradleNode), kCradlePath);

    auto dev = p.OpenDevice(kCradleNode);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Kind(), vx::DeviceKind::Report);
    uint8_t buf[65] = {};
    // A report is taken whole or not at all: 65 bytes against a limit of 34 return 0, not 34. The
    // upgrader's fallback to short reports depends on a long probe failing like this.
    EXPECT_EQ(dev->Write(buf, 65, 100), 0);  // longer than it takes
    EXPECT_EQ(dev->Write(buf, 34, 100), 34);
    const uint64_t t0 = p.NowUs();
    EXPECT_EQ(dev->Read(buf, 33, 250), 0);
    // A read without data uses up its whole time-out on the virtual clock, 250 ms here. The timing
    // checks of the other tests rest on this.
    EXPECT_EQ(p.NowUs() - t0, 250000u);
}

// A wait on an event must let the virtual clock run up to the next scheduled change and stop
// there, not jump to the end of its time-out. The wait for the cradle's return can be tested
// because of this.
TEST(VirtualHid, TimedEventWaitEndsAtAScheduledArrivalThatSetsIt) {
    vx::virt::VirtualPlatform p;
    auto event = p.CreateEvent(true, false);
    std::vector<std::string> seen;
    p.SetDeviceChangeSink([&](const vx::DeviceChange& c) {
        seen.push_back((c.arrived ? "+" : "-") + c.path);
        if (c.arrived) event->Set();
    });
    p.AddDevice(kCradlePath, std::make_shared<NullHidModel>(), vx::virt::HidOptions(1, 2, 3));
    // Adding the device has already called the sink and set the event. Without the reset the first
    // wait would return at once.
    event->Reset();
    const uint64_t t0 = p.NowUs();
    p.ScheduleRemoval(t0 + 100000, kCradlePath);
    p.ScheduleReturn(t0 + 300000, kCradlePath, "/dev/hidraw5");
    // The removal after 100 ms calls the sink but does not set the event, so the wait goes on to
    // the return at 300 ms.
    EXPECT_TRUE(event->Wait(5000));
    EXPECT_EQ(p.NowUs() - t0, 300000u);
    EXPECT_EQ(seen, (std::vector<std::string>{std::string("+") + kCradlePath, std::string("-") + kCradlePath,
                                              std::string("+") + kCradlePath}));
    EXPECT_EQ(p.NodePath(kCradlePath), "/dev/hidraw5");
    event->Reset();
    EXPECT_FALSE(event->Wait(5000));
    // The second wait has nothing to end it and runs its full 5000 ms from the 300 ms mark, which
    // makes 5300 ms.
    EXPECT_EQ(p.NowUs() - t0, 5300000u);
    // The sink refers to local variables of this test. It is taken off before they go, because the
    // platform was made first and so outlives them.
    p.SetDeviceChangeSink(nullptr);
}

}  // namespace

TEST(UsbJob, ImageReadOnceIsWhatEveryJobWrites) {
    // One image, read before the jobs; the file is then replaced and finally
    // removed: both jobs write the bytes read at the start.
    const auto image = RandomImage(700);
    UsbBench bench(CradleFor(kCradle, 65));
    const std::string path = bench.dir.Write("image.bin", image);
    vx::ImageOpenFailure why;
    const auto loaded = vx::LoadImage(path, &bench.platform, why);
    ASSERT_TRUE(loaded);
    vx::JobRequest request;
    request.target = kCradle;
    request.kind = kApp;
    request.link = vx::LinkKind::Usb;
    request.imagePath = path;
    // The request carries the bytes as well as the path. Given the image, a job must not open the
    // file again, and the same request can be run more than once.
    request.image = loaded;

    // The new file has another length as well as other bytes. A job that read it again would
    // announce 512 for its 300 bytes, where the image loaded before gives 768 for 700.
    bench.dir.Write("image.bin", RandomImage(300, 99));
    ASSERT_EQ(bench.RunRequest(request), 1);
    EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
    EXPECT_EQ(bench.cradle->LastJob().announcedSize, 768u);

    // With the file gone, any attempt to open the path would end the second job with an error
    // instead of a 1.
    std::filesystem::remove(path);
    ASSERT_EQ(bench.RunRequest(request), 1);
    EXPECT_IMAGE(bench.cradle->LastJob().image, ZeroPadded(image));
    EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);
}
