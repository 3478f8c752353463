// The COM jobs end to end against the simulated cradle, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "com_harness.h"

using namespace vxtest;
using Texts = std::vector<std::string>;

namespace {

// Tests compare these texts byte for byte, so the closing "\r\n" and the uneven spacing ("Error :"
// beside "Error:") are part of what is checked. Tidying a string here without the same change in
// the upgrader makes the comparisons fail.
const std::string kUpdating = "Updating, don't remove power ...\r\n";
const std::string kSuccess = "Update success.\r\n";
const std::string kAbort = "Error: Updating abort !\r\n";
const std::string kVerifying = "Flash verifying ...\r\n";
const std::string kRetransmit = "Retransmit data.\r\n";
const std::string kTransferError = "Error: Transfer data error !\r\n";
const std::string kWrongApp = "Error: Wrong application file !\r\n";
const std::string kVerifyError = "Error : Flash Verify Error !\r\n";
const std::string kTimeOut = "Error : Time out !\r\n";
const std::string kHandshakeFailed = "Error4:handshake failed!\r\n";
const std::string kHandshakeUnsupported = "Error:Cradle Bootloader Can't Support Handshake!\r\n";
// Holds the version the simulated cradle reports unless a test sets cradleLoaderVersion or
// replaces the reply. A new default in the simulator has to be followed here.
const std::string kCradleLoader = "Cradle Loader Version: V1.02\r\n";

// ---------------------------------------------------------------- main paths

struct JobCase {
    const char* name;
    // The kind (kApp or kLoader) and the object (kHhu or kCradle) together select the job. Neither
    // is enough alone: the four pairs give four different command bytes.
    int kind;
    int object;
    char command;
    // The complete list of messages in order, not a selection: an extra, missing or swapped text
    // fails the comparison.
    Texts texts;
};

// Runs the same image through each pair of kind and object, with a new bench each time so that no
// port state or recorded bytes carry over. The handheld unit jobs show a second version line and a
// verification; the cradle jobs have neither.
TEST(ComJob, AllFourJobsWriteTheImage) {
    const JobCase cases[] = {
        {"handheld unit, APP",
         kApp,
         kHhu,
         '8',
         {kCradleLoader, "HHU Loader Version: V2.10\r\n", kUpdating, kVerifying, kSuccess}},
        {"handheld unit, Loader",
         kLoader,
         kHhu,
         'E',
         {kCradleLoader, "HHU BIOS Version: V2.10\r\n", kUpdating, kVerifying, kSuccess}},
        {"cradle, APP", kApp, kCradle, 'C', {kCradleLoader, kUpdating, kSuccess}},
        {"cradle, Loader", kLoader, kCradle, '9', {"Cradle BIOS Version: VXC BIOS V1.00\r\n", kUpdating, kSuccess}},
    };
    // 5000 bytes do not fill whole 256-byte blocks: 19 blocks hold 4864, so a 20th is needed and
    // the size announced is 20 * 256 = 5120. AsSent gives the image as the device should hold it,
    // filler included.
    const auto image = RandomImage(5000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComBench bench;
        ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
        EXPECT_EQ(bench.Messages(), c.texts);
        const auto job = bench.cradle->LastJob();
        EXPECT_EQ(job.command, c.command);
        EXPECT_EQ(job.baud, 115200);
        EXPECT_TRUE(job.complete);
        EXPECT_EQ(job.announcedSize, 5120u);
        EXPECT_EQ(job.image, AsSent(image));
        EXPECT_EQ(job.crcErrors, 0);
        EXPECT_EQ(bench.cradle->LineErrors(), 0);
        // Only a cradle boot loader job asks for the BIOS version first.
        const auto rx = bench.cradle->Received();
        // Stops here on an empty record, because rx[0] below would otherwise read past the end.
        ASSERT_FALSE(rx.empty());
        EXPECT_EQ(rx[0], c.command == '9' ? '0' : '1');
        // Whatever the outcome, the job leaves nothing open behind it.
        EXPECT_EQ(bench.upgrader->ComPort().IsOpen(), 0);
        // The USB port is checked after a COM job too, since the end of a job closes both ports.
        EXPECT_EQ(bench.upgrader->UsbPort().IsOpen(), 0);
        EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);
        EXPECT_EQ(bench.upgrader->GetShortReports(), 0);
        EXPECT_EQ(bench.upgrader->IsRunning(), 0);
    }
}

// Progress is reported as a percentage once per accepted block: 1000 bytes make 4 blocks, hence
// 25, 50, 75 and 100.
TEST(ComJob, ProgressFollowsTheBlocks) {
    ComBench bench;
    ASSERT_EQ(bench.Run(RandomImage(1000), kApp, kHhu), 1);
    EXPECT_EQ(bench.recorder->Progress(), (std::vector<int>{25, 50, 75, 100}));
    EXPECT_EQ(bench.cradle->LastJob().announcedSize, 1024u);

    // Exactly one full block: 256 bytes are announced as 256, with no extra empty block, and the
    // single report is 100. The list holds just this value although the bench is used a second
    // time, so each Run starts with an empty progress record.
    ASSERT_EQ(bench.Run(RandomImage(256), kApp, kCradle), 1);
    EXPECT_EQ(bench.recorder->Progress(), (std::vector<int>{100}));
    EXPECT_EQ(bench.cradle->LastJob().announcedSize, 256u);
}

// Shows what fills the last block. With 257 bytes the second block has one byte of its own,
// image[256]; its other 255 bytes repeat image[1] to image[255], the bytes that stood at the same
// places in the first block.
TEST(ComJob, ShortLastBlockCarriesThePreviousBlocksTail) {
    ComBench bench;
    const auto image = RandomImage(257);
    ASSERT_EQ(bench.Run(image, kApp, kCradle), 1);
    const auto held = bench.cradle->LastJob().image;
    ASSERT_EQ(held.size(), 512u);
    EXPECT_EQ(held[256], image[256]);
    // Compares held[257] to held[511] with image[1] to image[255]. The size check above keeps both
    // ranges inside their vectors.
    EXPECT_TRUE(std::equal(held.begin() + 257, held.end(), image.begin() + 1));
}

// An image of no bytes is a valid job, not an error: a size of 0 is announced, no block follows
// and so no progress is reported, yet the unit is still asked to confirm and the job succeeds.
TEST(ComJob, EmptyImageAnnouncesNothingAndIsStillVerified) {
    ComBench bench;
    ASSERT_EQ(bench.Run(std::vector<uint8_t>{}, kApp, kHhu), 1);
    EXPECT_EQ(bench.Messages(),
              (Texts{kCradleLoader, "HHU Loader Version: V2.10\r\n", kUpdating, kVerifying, kSuccess}));
    EXPECT_EQ(bench.cradle->LastJob().announcedSize, 0u);
    EXPECT_TRUE(bench.recorder->Progress().empty());
}

// The first byte of the version reply decides the mode: a reply that starts with "P" is a framed
// report and leads to blocks, plain text leads to packets.
TEST(ComJob, PlainVersionTextSelectsPacketMode) {
    ComBench bench(WithFaults({"packet-mode"}));
    const auto image = RandomImage(700);
    ASSERT_EQ(bench.Run(image, kApp, kHhu), 1);
    // No second version, no "U", no verification.
    EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, kUpdating, kSuccess}));
    const auto job = bench.cradle->LastJob();
    EXPECT_TRUE(job.packetMode);
    // 700 bytes are filled up to 3 * 256 = 768, and 768 bytes in 24 frames make 32 bytes a packet.
    EXPECT_EQ(job.framesAccepted, 24);
    EXPECT_EQ(job.image, AsSent(image));
    // Packet mode must not leave the short report setting on, or it would carry over to the next
    // job of the same upgrader.
    EXPECT_EQ(bench.upgrader->GetShortReports(), 0);
}

// The reply is "P", a length byte and the text. The text shown is as long as the smaller of the
// length byte and what arrived: a length of 0 shows nothing, 0x20 (32) with two characters sent
// shows "V1", and 0x02 before "V1.5" also shows "V1".
TEST(ComJob, VersionReportTexts) {
    struct Case {
        // In a fault, "+" joins the parts of the reply; a part such as 0x20 is one byte and other
        // parts are sent as they are written.
        const char* fault;
        std::string line;
    } cases[] = {
        {"reply:version=P+0x00", "Cradle Loader Version: \r\n"},
        // The length byte claims more than came: only what came is shown.
        {"reply:version=P+0x20+V1", "Cradle Loader Version: V1\r\n"},
        {"reply:version=P+0x02+V1.5", "Cradle Loader Version: V1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ComBench bench(WithFaults({c.fault}));
        ASSERT_EQ(bench.Run(RandomImage(300), kApp, kHhu), 1);
        EXPECT_EQ(bench.Messages().at(0), c.line);
        // Even an empty or cut report counts as framed, so the job must not fall back to packets.
        EXPECT_FALSE(bench.cradle->LastJob().packetMode);
    }
}

// ---------------------------------------------------------------- line speed

TEST(ComJob, LineSpeedCodes) {
    // 9600, 230400 and 460800 share the code "2", so the code alone does not tell the device the
    // speed. For these the simulator has to be told which one is meant.
    struct Case {
        int baud;
        uint8_t code;
    } cases[] = {{9600, '2'}, {19200, '3'}, {38400, '4'}, {57600, 'e'}, {115200, 'f'}, {230400, '2'}, {460800, '2'}};
    struct Job {
        int kind, object;
        // The unit job sends "1" and then the code, at index 1. The cradle boot loader job sends
        // "0" for the BIOS version before that, which moves the code to index 2.
        size_t codeAt;  // where the first code stands among the bytes sent
    } jobs[] = {{kApp, kHhu, 1}, {kLoader, kCradle, 2}};
    for (const auto& job : jobs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.baud << " baud, object " << job.object);
            // A device that takes "2" for the very speed the host was asked for,
            // so that a host at any other speed garbles the dialogue.
            vx::sim::SimOptions options;
            // Set for each case, although it matters just where the code is "2"; the other codes
            // name their speed themselves.
            options.speedForCode2 = c.baud;
            ComBench bench(options);
            ASSERT_EQ(bench.Run(RandomImage(600), job.kind, job.object, c.baud), 1);
            const auto rx = bench.cradle->Received();
            // The code, the job command, the handshake words, and the code again.
            ASSERT_GT(rx.size(), job.codeAt + 15);
            EXPECT_EQ(rx[job.codeAt], c.code);
            // The second code stands 14 bytes after the first: one byte for the job command, 12
            // for the three handshake words of 4 bytes, then the code. In the unit job that is
            // index 1 + 14 = 15.
            EXPECT_EQ(rx[job.codeAt + 14], c.code);
            EXPECT_EQ(bench.platform.HostBaud(kPortPath), c.baud);
            EXPECT_EQ(bench.cradle->LastJob().baud, c.baud);
            // Bytes sent at one speed and read at another would be counted here, so zero shows
            // that both ends switched at the same point of the dialogue.
            EXPECT_EQ(bench.cradle->LineErrors(), 0);
        }
    }
}

TEST(ComJob, PauseBeforeEveryStepThatNeedsOne) {
    // Gaps between the arrivals of bytes the host sends, against the pauses
    // and reads that must come between them.
    struct Gap {
        // Indexes into the bytes as the device received them. For the unit job: 0 is "1", 1 the
        // code, 2 the job command, 3, 7 and 11 the starts of the words, 15 the second code, 16 the
        // size and 20 the first block. A change to the byte sequence moves these numbers.
        size_t from, to;
        uint64_t atLeastMs;
    };
    struct Case {
        const char* name;
        int kind, object;
        std::vector<Gap> gaps;
    } cases[] = {
        {"handheld unit",
         kApp,
         kHhu,
         {{0, 1, 20},   // "1", 20 ms, reply, code
          {1, 2, 60},   // code, 50 ms, switch, 10 ms, job command
          {2, 3, 500},  // job command, 500 ms, the version read (ended by its padding), first word
          {3, 7, 30},   // each word waits 30 ms for its reply
          {7, 11, 30},
          {11, 15, 30},         // last word, 30 ms, second code
          {15, 16, 60 + 4200},  // code, 60 ms, the unit's version read (4.2 s), "U", size
          {16, 20, 10}}},       // size, 10 ms, reply, first block
        {"cradle, boot loader",
         kLoader,
         kCradle,
         {{0, 1, 200 + 6000},  // "0", 200 ms, 6 s BIOS version read, "1"
          {1, 2, 20},
          {2, 3, 60},
          {4, 8, 30},
          {8, 12, 30},
          {12, 16, 30},
          {16, 17, 60},
          {17, 21, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComBench bench;
        ASSERT_EQ(bench.Run(RandomImage(300), c.kind, c.object), 1);
        // Times are in microseconds of the virtual clock, one for each received byte, at the same
        // index as in Received().
        const auto at = bench.cradle->ReceivedTimes();
        for (const auto& g : c.gaps) {
            ASSERT_LT(g.to, at.size());
            // Arrival instants: allow for the bytes' own time on the line,
            // about a millisecond at 9600 baud.
            EXPECT_GE(at[g.to] - at[g.from] + 1500, g.atLeastMs * 1000) << "bytes " << g.from << " to " << g.to;
        }
    }
}

// A speed the adapter cannot run must end the job at the switch, with a cause the user can act on.
// Staying at the old speed would instead look like a device that gives no answer.
TEST(ComJob, PortThatRefusesTheSpeedEndsTheJobAtOnce) {
    // The cradle answered; the port (its adapter) cannot follow it. The
    // cause names the port and the speed, whichever the job.
    struct Case {
        int kind, object, baud;
        const char* words;
    } cases[] = {
        {kApp, kHhu, 460800, "ttyVX0 cannot run at 460800 baud: choose a lower speed"},
        {kLoader, kHhu, 230400, "ttyVX0 cannot run at 230400 baud: choose a lower speed"},
        {kApp, kCradle, 460800, "ttyVX0 cannot run at 460800 baud: choose a lower speed"},
        {kLoader, kCradle, 460800, "ttyVX0 cannot run at 460800 baud: choose a lower speed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        ComBench bench;
        vx::virt::DeviceOptions limited;
        limited.maxBaud = 115200;
        // The port is replaced by one limited to 115200 baud while the same simulated cradle stays
        // behind it, so bench.cradle still records what arrives. The old device is removed first
        // because both use the same path.
        bench.platform.RemoveDevice(kPortPath);
        bench.platform.AddDevice(kPortPath, bench.cradle, limited);
        ASSERT_EQ(bench.Run(RandomImage(300), c.kind, c.object, c.baud), 0);
        const auto texts = bench.Messages();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), kAbort);
        // Counted as well as compared with the last text, so that the abort line cannot be told
        // twice.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kAbort), 1);
        EXPECT_EQ(bench.upgrader->GetFailureCode(), vx::JobStep::LineSpeedRefused);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), c.words);
        // Ended at the switch, not after waits for replies.
        EXPECT_EQ(bench.cradle->LastJob().command, 0);
        // The cradle boot loader job first spends 200 ms and a 6 s read on the BIOS version, which
        // takes it past 6 s before the switch, hence the limit of 7 s. The other jobs reach the
        // switch within the first second.
        EXPECT_LT(bench.ElapsedMs(), c.kind == kLoader && c.object == kCradle ? 7000u : 1000u);
    }
}

// Guards both sides of the 50-byte rule: a full read must not wait out its window, and a short
// reply must not be cut off before the window ends.
TEST(ComJob, AFullFirstVersionReplyEndsItsReadAtOnce) {
    // The version reply after the job command (and the cradle's BIOS text)
    // is read as up to 50 bytes in one read: a reply that reaches 50 bytes
    // ends it at once and the next command follows; a shorter one leaves
    // the read its whole window (6 s). Measured from the command before the
    // read to the one after it, as they reach the device.
    struct Case {
        const char* name;
        int kind, object;
        bool packets;  // the unit's first reply is plain text
        bool padded;   // replies padded to the 50 bytes of the read
        // For a framed report the "P" and the length byte count towards the 50: a version of 48
        // characters gives exactly 50 bytes, one of 60 gives 62.
        std::string cradleVersion;
        // 2 and 3 are the job command and the first handshake byte; 0 and 1 are the "0" that asks
        // for the BIOS version and the "1" that follows it.
        size_t from, to;   // received bytes: the command before the read, the first after it
        uint64_t pauseMs;  // the pause before the read
        bool full;         // the reply reaches 50 bytes
    } cases[] = {
        {"unit job, padded report", kApp, kHhu, false, true, "V1.02", 2, 3, 500, true},
        {"unit job, compact report", kApp, kHhu, false, false, "V1.02", 2, 3, 500, false},
        {"unit job, report of 50 bytes", kLoader, kHhu, false, false, std::string(48, 'R'), 2, 3, 500, true},
        {"unit job, longer report", kApp, kHhu, false, false, std::string(60, 'R'), 2, 3, 500, true},
        {"unit job, padded plain text", kApp, kHhu, true, true, "V1.00", 2, 3, 500, true},
        {"unit job, compact plain text", kApp, kHhu, true, false, "V1.00", 2, 3, 500, false},
        {"cradle job, padded loader text", kApp, kCradle, false, true, "V1.02", 2, 3, 500, true},
        {"cradle job, compact loader text", kApp, kCradle, false, false, "V1.02", 2, 3, 500, false},
        {"cradle job, padded BIOS text", kLoader, kCradle, false, true, "V1.02", 0, 1, 200, true},
        {"cradle job, compact BIOS text", kLoader, kCradle, false, false, "V1.02", 0, 1, 200, false},
    };
    const auto image = RandomImage(700);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::sim::SimOptions options;
        options.unframedVersion = c.packets;
        options.padReports = c.padded;
        options.padTexts = c.padded;
        options.cradleLoaderVersion = c.cradleVersion;
        options.readyDelayMs = 0;
        ComBench bench(options);
        ASSERT_EQ(bench.Run(image, c.kind, c.object), 1) << bench.upgrader->GetFailureStep();
        EXPECT_EQ(bench.cradle->LastJob().image, AsSent(image));
        const auto at = bench.cradle->ReceivedTimes();
        ASSERT_LT(c.to, at.size());
        // Microseconds to whole milliseconds, rounded down; the 100 ms allowance below is wide
        // enough for that.
        const uint64_t gapMs = (at[c.to] - at[c.from]) / 1000u;
        if (c.full) {
            // The pause, the reply's own time on the line, a moment of quiet.
            EXPECT_GE(gapMs, c.pauseMs);
            // The BIOS text is read before the switch, at 9600 baud, where 50 bytes take about 52
            // ms. That still fits into the 100 ms.
            EXPECT_LT(gapMs, c.pauseMs + 100);
        } else {
            // Here the whole 6 s window must pass: a unit job with a compact report shows a gap
            // from 6500 ms up to 6600 ms.
            EXPECT_GE(gapMs, c.pauseMs + 6000);
            EXPECT_LT(gapMs, c.pauseMs + 6100);
        }
    }
}

// Takes exactly six numbers, split by commas, semicolons or white space, with "#" starting a
// comment that runs to the end of its line. The first three become set1, the rest set2. Five or
// seven numbers are refused rather than filled up or cut.
TEST(HandshakeWordsText, Parsing) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1,2,3,4,5,6", true},
        {"0x1 0X2 3\n4;5\t6\r\n", true},
        {"# my cradle\n1 2 3\n4 5 6\n", true},
        {"1 2 3 # set 1\n4 5 6 # set 2", true},
        {"1,2,3,4,5", false},
        {"1,2,3,4,5,6,7", false},
        {"1,2,3,4,5,G", false},
        {"1,2,3,4,5,123456789", false},
        {"", false},
    };
    for (const auto& c : cases) {
        vx::HandshakeWords words;
        // "123456789" would fit into 32 bits as a decimal number; it is refused because the digits
        // are read as hexadecimal, where nine of them need 33 bits.
        EXPECT_EQ(vx::ParseHandshakeWords(c.text, words), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(words.set1, (std::array<uint32_t, 3>{1, 2, 3})) << c.text;
            EXPECT_EQ(words.set2, (std::array<uint32_t, 3>{4, 5, 6})) << c.text;
        }
    }
    // Writing the default words and parsing them again must give the same words, so the two
    // functions have to agree on format and order.
    const auto defaults = vx::DefaultHandshakeWords();
    vx::HandshakeWords back;
    ASSERT_TRUE(vx::ParseHandshakeWords(vx::FormatHandshakeWords(defaults), back));
    EXPECT_EQ(back, defaults);
}

// The unanswered entry command ends the job before any speed switch. The line still has its first
// settings then: 9600 baud, although 460800 was asked for.
TEST(ComJob, PortIsSetUpRawAt9600First) {
    ComBench bench(WithFaults({"silent:entry"}));
    // Shorter than the default, which lies near 30 s; the wait passes on the virtual clock in any
    // case.
    bench.upgrader->SetReplyTimeoutMs(2000);
    ASSERT_EQ(bench.Run(RandomImage(10), kApp, kHhu, 460800), 0);
    const auto line = bench.platform.HostLine(kPortPath);
    EXPECT_EQ(line.baudRate, 9600);
    EXPECT_EQ(line.dataBits, 8);
    EXPECT_EQ(line.parity, 'N');
    EXPECT_EQ(line.stopBits, 1);
    EXPECT_TRUE(line.binary);
    // One flag that is on would fail this. With software flow control, image bytes equal to the
    // XON or XOFF character would be swallowed instead of sent.
    EXPECT_FALSE(line.xonXoffIn || line.xonXoffOut || line.ctsFlow || line.dsrFlow || line.rtsOn);
}

// ---------------------------------------------------------------- failures

struct FailCase {
    const char* name;
    int kind;
    int object;
    // Each entry is one fault for the simulator. They are applied together, on top of its default
    // behaviour.
    std::vector<const char*> faults;
    // Compared with the end of the message list only, so a row can leave out the version lines
    // that come before the point of interest.
    Texts tail;  // the last texts of the job
    // Separates failures that look alike to the user: an unanswered size and a refused one both
    // end in kWrongApp and kAbort but have different codes.
    vx::JobStep step;
};

TEST(ComJob, FailureRows) {
    // In "reject:1x4" the first number is the frame, counted from 0, and the second how often it
    // is rejected. Four rejections give four kRetransmit texts, the last one too, before
    // kTransferError. "mute-after:1" lets one frame be answered and then stays silent.
    const FailCase cases[] = {
        // Handheld unit.
        {"entry answered wrongly", kApp, kHhu, {"reply:entry=3"}, {kAbort}, vx::JobStep::EntryWrongReply},
        {"entry unanswered", kApp, kHhu, {"silent:entry"}, {kTimeOut, kAbort}, vx::JobStep::EntryUnanswered},
        {"job command not echoed", kApp, kHhu, {"reply:job-echo=X"}, {kAbort}, vx::JobStep::JobCommandWrongReply},
        {"no version reply", kApp, kHhu, {"silent:version"}, {kAbort}, vx::JobStep::NoVersionText},
        {"handshake refused",
         kApp,
         kHhu,
         {"reply:handshake2=2"},
         {kCradleLoader, kHandshakeFailed, kAbort},
         vx::JobStep::HandshakeRefused},
        {"handshake unanswered",
         kLoader,
         kHhu,
         {"silent:handshake1"},
         {kCradleLoader, kHandshakeUnsupported, kAbort},
         vx::JobStep::HandshakeUnanswered},
        {"handshake odd reply",
         kApp,
         kHhu,
         {"reply:handshake3=0x00"},
         {kCradleLoader, kHandshakeUnsupported, kAbort},
         vx::JobStep::HandshakeWrongReply},
        {"line speed not echoed",
         kApp,
         kHhu,
         {"reply:confirm-echo=2"},
         {kCradleLoader, kAbort},
         vx::JobStep::LineSpeedUnconfirmed},
        {"second reply no version report",
         kApp,
         kHhu,
         {"reply:hhu-version=V2"},
         {kCradleLoader, kAbort},
         vx::JobStep::NoUnitVersion},
        {"no ready byte",
         kApp,
         kHhu,
         {"reply:ready=R"},
         {"HHU Loader Version: V2.10\r\n", kAbort},
         vx::JobStep::UnitNotReady},
        {"size refused",
         kLoader,
         kHhu,
         {"reply:size=N"},
         {"HHU BIOS Version: V2.10\r\n", kWrongApp, kAbort},
         vx::JobStep::SizeRefused},
        {"size unanswered", kApp, kHhu, {"silent:size"}, {kWrongApp, kAbort}, vx::JobStep::SizeUnanswered},
        {"block rejected four times",
         kApp,
         kHhu,
         {"reject:1x4"},
         {kUpdating, kRetransmit, kRetransmit, kRetransmit, kRetransmit, kTransferError, kAbort},
         vx::JobStep::BlockRejected},
        {"frame unanswered", kApp, kHhu, {"mute-after:1"}, {kUpdating, kTimeOut, kAbort}, vx::JobStep::BlockUnanswered},
        {"wrong verification byte",
         kApp,
         kHhu,
         {"reply:verify=0x86"},
         {kVerifying, kVerifyError, kAbort},
         vx::JobStep::VerifyWrongReply},
        {"no verification",
         kApp,
         kHhu,
         {"silent:verify"},
         {kVerifying, kVerifyError, kAbort},
         vx::JobStep::ImageNotConfirmed},
        // Cradle.
        {"cradle entry answered wrongly",
         kLoader,
         kCradle,
         {"reply:entry=0x00"},
         {kAbort},
         vx::JobStep::EntryWrongReply},
        {"cradle job command not echoed",
         kApp,
         kCradle,
         {"reply:job-echo=8"},
         {kAbort},
         vx::JobStep::JobCommandWrongReply},
        {"cradle handshake refused",
         kLoader,
         kCradle,
         {"reply:handshake1=2"},
         {kHandshakeFailed, kAbort},
         vx::JobStep::CradleHandshakeRefused},
        {"cradle handshake unanswered",
         kApp,
         kCradle,
         {"silent:handshake2"},
         {kCradleLoader, kHandshakeUnsupported, kAbort},
         vx::JobStep::HandshakeUnanswered},
        {"cradle line speed not echoed",
         kApp,
         kCradle,
         {"silent:confirm-echo"},
         {kCradleLoader, kTimeOut, kAbort},
         vx::JobStep::CradleLineSpeedUnconfirmed},
        {"cradle size refused",
         kApp,
         kCradle,
         {"reply:size=8"},
         {kCradleLoader, kWrongApp, kAbort},
         vx::JobStep::SizeRefused},
        {"cradle block rejected four times",
         kLoader,
         kCradle,
         {"reject:0x4"},
         {kUpdating, kRetransmit, kRetransmit, kRetransmit, kRetransmit, kTransferError, kAbort},
         vx::JobStep::BlockRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::sim::SimOptions options;
        for (const char* f : c.faults) {
            std::string error;
            // The error text is printed when a fault is misspelled, so a bad row is not mistaken
            // for a job that went wrong.
            ASSERT_TRUE(vx::sim::ParseFault(f, options, error)) << error;
        }
        ComBench bench(options);
        ASSERT_EQ(bench.Run(RandomImage(1000), c.kind, c.object), 0);
        const auto texts = bench.Messages();
        // Must come before the next line, where a tail longer than the list would move the
        // iterator in front of the first text.
        ASSERT_GE(texts.size(), c.tail.size());
        EXPECT_EQ(Texts(texts.end() - static_cast<std::ptrdiff_t>(c.tail.size()), texts.end()), c.tail);
        // One outcome line, and nothing after it.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kAbort), 1);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kSuccess), 0);
        EXPECT_EQ(bench.upgrader->ComPort().IsOpen(), 0);
        EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);
        // A failed job must leave the upgrader as free as a successful one, or the next start
        // would be refused as a second one.
        EXPECT_EQ(bench.upgrader->IsRunning(), 0);
        // Every failure names its step, as a code and in words.
        EXPECT_EQ(bench.upgrader->GetFailureCode(), c.step);
        EXPECT_FALSE(bench.upgrader->GetFailureStep().empty());
    }
}

TEST(ComJob, RefusedHandshakeWordEndsTheHandshake) {
    // "1" accepts a handshake word and "2" refuses it. With all three words sent the device would
    // have received 15 bytes rather than 11.
    ComBench bench(WithFaults({"reply:handshake2=2"}));
    ASSERT_EQ(bench.Run(RandomImage(100), kApp, kHhu), 0);
    // "1", code, job command, and two words: the third word is never sent.
    EXPECT_EQ(bench.cradle->Received().size(), 3u + 8u);
}

// Just the cradle boot loader job takes set1; the other three take set2. Each job runs twice: with
// the unused set changed in the device, which must not matter, and with the needed set changed,
// which must be refused.
TEST(ComJob, HandshakeUsesTheWordSetOfTheJob) {
    const auto defaults = vx::DefaultHandshakeWords();
    struct Case {
        int kind, object;
        bool needsSet1;
    } cases[] = {{kApp, kHhu, false}, {kLoader, kHhu, false}, {kApp, kCradle, false}, {kLoader, kCradle, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " object " << c.object);
        // A device that knows only the other set refuses the first word.
        vx::sim::SimOptions options;
        options.words = defaults;
        (c.needsSet1 ? options.words.set2 : options.words.set1) = {1, 2, 3};
        ComBench good(options);
        EXPECT_EQ(good.Run(RandomImage(100), c.kind, c.object), 1);
        (c.needsSet1 ? options.words.set1 : options.words.set2) = {1, 2, 3};
        // The second change is made on top of the first, so this device holds {1, 2, 3} in both
        // sets and shares no word set with the host's defaults.
        ComBench bad(options);
        EXPECT_EQ(bad.Run(RandomImage(100), c.kind, c.object), 0);
        const auto texts = bad.Messages();
        EXPECT_NE(std::find(texts.begin(), texts.end(), kHandshakeFailed), texts.end());
    }
}

TEST(ComJob, HandshakeWordsComeFromTheSetting) {
    vx::sim::SimOptions options;
    // Four different bytes in the first word make its byte order visible. It has to be set2,
    // because the job below is a unit job.
    options.words.set2 = {0xDEADBEEF, 0x01020304, 0xA5A5A5A5};
    ComBench bench(options);
    auto words = vx::DefaultHandshakeWords();
    // The host gets the same words as the device. With the defaults left on one side, the first
    // word would be refused.
    words.set2 = options.words.set2;
    bench.upgrader->SetHandshakeWords(words);
    ASSERT_EQ(bench.Run(RandomImage(100), kApp, kHhu), 1);
    const auto rx = bench.cradle->Received();
    // Each word goes low byte first, right after the job command.
    EXPECT_EQ(std::vector<uint8_t>(rx.begin() + 3, rx.begin() + 7), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
}

// ---------------------------------------------------------------- retransmission

TEST(ComJob, Retransmission) {
    struct Case {
        const char* name;
        int object;
        std::vector<const char*> faults;
        int result;
        // How many kRetransmit texts are expected, one for each rejection, whether or not the job
        // recovers.
        int retransmits;
        // 1024 bytes are 4 blocks, or 32 packets of 32 bytes. "reject:9x3" therefore gives 32 + 3
        // frames. "reject:3x4" stops at packet 3: packets 0 to 2 are accepted, then come four
        // rejected attempts, 3 + 4 = 7.
        int framesSentAfterSize;  // frames on the line, rejected ones included
    } cases[] = {
        {"taken on the fourth attempt", kHhu, {"reject:2x3"}, 1, 3, 4 + 3},
        {"taken on the fourth attempt, packets", kHhu, {"packet-mode", "reject:9x3"}, 1, 3, 32 + 3},
        {"packet rejected four times: later packets never sent", kHhu, {"packet-mode", "reject:3x4"}, 0, 4, 3 + 4},
        {"Y to the cradle is a rejection", kCradle, {"reject-byte:Y", "reject:0x1"}, 1, 1, 4 + 1},
        {"G to the handheld unit is a rejection", kHhu, {"reject-byte:G", "reject:1x2"}, 1, 2, 4 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto options = WithFaults(c.faults);
        ComBench bench(options);
        const auto image = RandomImage(1024);
        ASSERT_EQ(bench.Run(image, kApp, c.object), c.result);
        const auto texts = bench.Messages();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kRetransmit), c.retransmits);
        const auto job = bench.cradle->LastJob();
        EXPECT_EQ(job.framesAccepted + job.framesRejected, c.framesSentAfterSize);
        if (c.result == 1) {
            // Compared with the image itself, without AsSent: 1024 is a multiple of 256, so the
            // last block needs no filler.
            EXPECT_EQ(job.image, image);
        }
    }
}

// ---------------------------------------------------------------- timing edges

TEST(ComJob, TimeLimits) {
    // Pairs of delays close to each side of a limit: 4.9 s and 6 s for the size, 43 s and 44.5 s
    // for the verification, 29 s and 31 s for an ordinary reply byte. If a limit moves, one row of
    // its pair fails.
    struct Case {
        const char* name;
        std::vector<const char*> faults;
        int result;
    } cases[] = {
        {"\"7\" after 4.9 s is in time", {"delay:size=4900"}, 1},
        {"\"7\" after 6 s is no answer", {"delay:size=6000"}, 0},
        {"0x87 inside 45 s", {"delay:verify=43000"}, 1},
        {"0x87 after 45 s", {"delay:verify=44500"}, 0},
        {"reply byte after 29 s", {"delay:job-echo=29000"}, 1},
        {"reply byte after 31 s", {"delay:job-echo=31000"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto options = WithFaults(c.faults);
        ComBench bench(options);
        // Uses EXPECT, unlike many of the other tests, so that one failing limit does not hide the
        // rows after it.
        EXPECT_EQ(bench.Run(RandomImage(512), kApp, kHhu), c.result);
    }
}

// Sets 5 s in place of the default near 30 s. The job must use up that time in full and then stop
// within 1.2 s.
TEST(ComJob, ReplyTimeoutIsASetting) {
    ComBench bench(WithFaults({"silent:entry"}));
    bench.upgrader->SetReplyTimeoutMs(5000);
    ASSERT_EQ(bench.Run(RandomImage(512), kApp, kHhu), 0);
    EXPECT_EQ(bench.Messages(), (Texts{kTimeOut, kAbort}));
    EXPECT_GE(bench.ElapsedMs(), 5000u);
    EXPECT_LE(bench.ElapsedMs(), 6200u);
}

// A handshake word does not get the long wait of the entry and job commands: the job gives up
// after one read time-out, although the reply time-out is left at its default.
TEST(ComJob, UnansweredHandshakeFailsAfterOneReadTimeOut) {
    ComBench bench(WithFaults({"silent:handshake1"}));
    ASSERT_EQ(bench.Run(RandomImage(512), kApp, kCradle), 0);
    // 0.5 s pause, 6 s version read, 30 ms pause, 1.1 s read time-out, plus line time.
    EXPECT_GE(bench.ElapsedMs(), 7630u);
    // The parts add up to 500 + 6000 + 30 + 1100 = 7630 ms, the lower bound. The 170 ms above it
    // are for line time; a second read time-out would not fit.
    EXPECT_LE(bench.ElapsedMs(), 7800u);
}

// ---------------------------------------------------------------- starts

TEST(ComStart, Failures) {
    // A start can fail on the missing image, on the missing port or on the worker thread. Each
    // attempt returns 0 and reports one text, and no result is delivered, because no job came into
    // being. Callers have to look at the return value and not wait for completion.
    ComBench bench;
    Recorder recorder;
    const std::string image = bench.dir.Write("a.bin", RandomImage(300, 1));
    EXPECT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Path("missing.bin"), kApp, kHhu, kPortName, 115200, &recorder),
              0);
    // The same missing file with kLoader: the kind changes the wording, from "application file" to
    // "boot loader file".
    EXPECT_EQ(
        bench.upgrader->StartComUpgrade(bench.dir.Path("missing.bin"), kLoader, kHhu, kPortName, 115200, &recorder), 0);
    EXPECT_EQ(bench.upgrader->StartComUpgrade(image, kApp, kHhu, "ttyNONE", 115200, &recorder), 0);
    // By now the image and the port are in order, so this start fails at its last stage, and what
    // it had opened must be closed again. The two checks after the message list look at that.
    bench.platform.SetThreadStartFails(true);
    EXPECT_EQ(bench.upgrader->StartComUpgrade(image, kApp, kHhu, kPortName, 115200, &recorder), 0);
    EXPECT_EQ(recorder.Messages(),
              (Texts{"Error: Can't open application file ! \r\n", "Error: Can't open boot loader file ! \r\n",
                     "Error: Can't open communication port !\r\n", kAbort}));
    EXPECT_TRUE(recorder.Results().empty());
    EXPECT_EQ(bench.upgrader->ComPort().IsOpen(), 0);
    EXPECT_EQ(bench.upgrader->IsFileOpen(), 0);

    // The next start opens the image it is given, not an earlier one.
    bench.platform.SetThreadStartFails(false);
    // Differs from the first image in size and seed, so a file left open by a failed start would
    // show up as wrong bytes in the device.
    const auto other = RandomImage(600, 2);
    ASSERT_EQ(bench.Run(other, kApp, kCradle), 1);
    EXPECT_EQ(bench.cradle->LastJob().image, AsSent(other));
}

// While a job runs, a second start returns 0 and changes nothing. Kind, target, port speed and
// callback all differ or are new in the second call, so that anything it overwrote would show in
// the job recorded at the end.
TEST(ComStart, SecondStartWhileRunningIsRefused) {
    ComBench bench;
    // Holds the worker in its first read, so that the job is certain to be running at the second
    // start. Without it the job could be over first.
    bench.platform.SetStalled(true);
    const auto image = RandomImage(700);
    Recorder first;
    ASSERT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Write("i.bin", image), kApp, kHhu, kPortName, 115200, &first),
              1);
    bench.platform.WaitForStalledReader();
    Recorder second;
    // "other.bin" does not exist, yet the answer is kUpdating and not a file error: the check for
    // a running job comes before the image is opened.
    EXPECT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Path("other.bin"), kLoader, kCradle, kPortName, 9600, &second),
              0);
    EXPECT_EQ(second.Messages(), (Texts{kUpdating}));
    bench.platform.SetStalled(false);
    ASSERT_TRUE(first.WaitComplete());
    bench.WaitIdle();
    // The running job kept its target, kind, callback and line speed.
    EXPECT_EQ(first.Results(), (std::vector<int>{1}));
    EXPECT_TRUE(second.Results().empty());
    const auto job = bench.cradle->LastJob();
    EXPECT_EQ(job.command, '8');
    EXPECT_EQ(job.baud, 115200);
    EXPECT_EQ(job.image, AsSent(image));
}

// The destructor has to end the worker from both places where it can be waiting, and the callback
// must hear nothing of it: no abort text and no result.
TEST(ComStart, DestroyingTheUpgraderDuringAJobStopsItSilently) {
    for (bool stallInRead : {true, false}) {
        SCOPED_TRACE(stallInRead ? "blocked in a read" : "waiting for a reply");
        ComBench bench(WithFaults({"silent:entry"}));
        bench.upgrader->SetReplyTimeoutMs(0xFFFFFFFFu);  // would wait for ever
        // Declared after the bench and so destroyed before it. The worker holds a pointer to it,
        // which is why the upgrader has to be gone before the end of this scope.
        Recorder recorder;
        if (stallInRead) bench.platform.SetStalled(true);
        ASSERT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Write("i.bin", RandomImage(100)), kApp, kHhu, kPortName,
                                                  115200, &recorder),
                  1);
        if (stallInRead) bench.platform.WaitForStalledReader();
        // The stall is not lifted first, so the destructor itself has to get the worker out of the
        // blocked read.
        bench.upgrader.reset();  // returns only when the worker has
        EXPECT_TRUE(recorder.Results().empty());
        EXPECT_TRUE(recorder.Messages().empty());
    }
}

// With a null callback there is nothing that reports completion, so the test watches the device's
// record instead. The 20 s are real time, not virtual, and just stop a hanging test.
TEST(ComStart, NoCallbackStillRunsTheJob) {
    ComBench bench;
    const auto image = RandomImage(900);
    ASSERT_EQ(
        bench.upgrader->StartComUpgrade(bench.dir.Write("i.bin", image), kApp, kCradle, kPortName, 115200, nullptr), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bench.cradle->LastJob().complete && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The device can have the whole image while the worker is still finishing, so IsBusy is
    // checked only after this wait.
    bench.WaitIdle();
    EXPECT_EQ(bench.cradle->LastJob().image, AsSent(image));
    EXPECT_FALSE(bench.upgrader->IsBusy());
}

// The target is checked by the job and not by the start: the start returns 1, then the result is 0
// without any text, not even the abort line.
TEST(ComStart, UnknownTargetEndsWithoutText) {
    ComBench bench;
    Recorder recorder;
    ASSERT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Write("i.bin", RandomImage(10)), kApp, 2, kPortName, 115200,
                                              &recorder),
              1);
    ASSERT_TRUE(recorder.WaitComplete());
    EXPECT_EQ(recorder.Results(), (std::vector<int>{0}));
    EXPECT_TRUE(recorder.Messages().empty());
}

// ---------------------------------------------------------------- device messages

TEST(UpgraderMessages, InterfaceClassText) {
    // The class is the text after the last "{" up to the "}" behind it, so "a{b}c{d}" gives "d".
    // Without a "{" the text starts at the beginning ("abc}" gives "abc"); without a "}" behind it
    // the result is empty.
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"\\\\?\\hid#vid_8865&pid_8856#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         "4d1e55b2-f16f-11cf-88cb-001111000030"},
        {"a{b}c{d}", "d"},
        {"abc}", "abc"},
        {"{abc", ""},
        {"x}y{z", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::InterfaceClassText(c.path), c.text) << c.path;
}

// Takes what the host sends and gives no answer. It serves as a HID device that can be opened,
// with no dialogue behind it.
class NullModel : public vx::virt::IDeviceModel {
public:
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink&) override {}
};

TEST(UpgraderMessages, FollowArrivalAndRemovalOnlyDuringAJob) {
    // The class in braces is in small letters, which the arrival check depends on; the tests in
    // capitals below are derived from this string.
    const std::string hid = "/dev/hidvx{4d1e55b2-f16f-11cf-88cb-001111000030}";
    ComBench bench;
    bench.platform.AddDevice(hid, std::make_shared<NullModel>(), vx::virt::HidOptions(1, 2, 3));
    auto& up = *bench.upgrader;
    // Hands a device message straight to the upgrader on the test's own thread, so its effect can
    // be checked on the next line.
    auto send = [&](int type, const std::string& path) { up.HandleMsg(MsgData{type, 0, 0, path}); };

    // Idle: nothing changes, not even the arrival event.
    send(MSG_DEVICE_ARRIVED, hid);
    // Wait(0) asks for the state of the event without waiting.
    EXPECT_FALSE(up.ArrivalEvent().Wait(0));

    // The stall keeps the COM job running through all the messages that follow; once it ended,
    // they would be ignored as they are above.
    bench.platform.SetStalled(true);
    Recorder recorder;
    ASSERT_EQ(up.StartComUpgrade(bench.dir.Write("i.bin", RandomImage(100)), kApp, kHhu, kPortName, 115200, &recorder),
              1);
    bench.platform.WaitForStalledReader();
    // Opened by the test itself, because a COM job does not use this port. It gives the removal
    // message something to close.
    ASSERT_EQ(up.UsbPort().Open(hid), 1);

    std::string upper = hid;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // Another device's path with the HID class in capitals: the class is compared by exact
    // letters, so the event stays unset.
    send(MSG_DEVICE_ARRIVED, "/dev/other{4D1E55B2-F16F-11CF-88CB-001111000030}");
    EXPECT_FALSE(up.ArrivalEvent().Wait(0));
    send(MSG_DEVICE_ARRIVED, "/dev/no-braces");
    EXPECT_FALSE(up.ArrivalEvent().Wait(0));
    // Paths, unlike the class, are compared without regard to letter case, so the message in
    // capitals still closes the port.
    send(MSG_DEVICE_REMOVED, upper);  // the same path in other letter case
    EXPECT_EQ(up.UsbPort().IsOpen(), 0);
    // Both rules at once: the path matches the device that was removed, so the port opens again,
    // while the class in capitals leaves the event unset.
    send(MSG_DEVICE_ARRIVED, upper);
    EXPECT_TRUE(up.ArrivalEvent().Wait(0) == false);  // capitals are not the HID class
    EXPECT_EQ(up.UsbPort().IsOpen(), 1);
    // An unknown path with the class in small letters is enough to set the event; it does not have
    // to be the device that was open before.
    send(MSG_DEVICE_ARRIVED, "/dev/elsewhere{4d1e55b2-f16f-11cf-88cb-001111000030}");
    EXPECT_TRUE(up.ArrivalEvent().Wait(0));
    // The COM port is never touched by device messages.
    EXPECT_EQ(up.ComPort().IsOpen(), 1);

    bench.platform.SetStalled(false);
    ASSERT_TRUE(recorder.WaitComplete());
    bench.WaitIdle();
    EXPECT_EQ(up.UsbPort().IsOpen(), 0);  // the end of a job closes both ports
}

}  // namespace

namespace {

// Pulls the serial adapter out when the transfer begins.
class Unplugger : public Recorder {
public:
    // Keeps a reference, so the platform must outlive the recorder. The test below has this by
    // creating the bench first.
    Unplugger(vx::virt::VirtualPlatform& platform) : m_platform(platform) {}
    void OnUpgradeMessage(std::string text) override {
        // The adapter goes before the text is recorded and before the callback returns, so no
        // block has been answered yet. The comparison has to stay ahead of the std::move, which
        // may leave the text empty.
        if (text == kUpdating) m_platform.RemoveDevice(kPortPath);
        Recorder::OnUpgradeMessage(std::move(text));
    }

private:
    vx::virt::VirtualPlatform& m_platform;
};

// A vanished port has no text of its own: the block stays unanswered and the job ends as it would
// with a silent device.
TEST(ComJob, AdapterPulledDuringTheTransferEndsWithATimeOut) {
    ComBench bench;
    Unplugger recorder(bench.platform);
    ASSERT_EQ(bench.upgrader->StartComUpgrade(bench.dir.Write("i.bin", RandomImage(2000)), kApp, kHhu, kPortName,
                                              115200, &recorder),
              1);
    ASSERT_TRUE(recorder.WaitComplete());
    bench.WaitIdle();
    EXPECT_EQ(recorder.Results(), (std::vector<int>{0}));
    const auto texts = recorder.Messages();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(Texts(texts.end() - 3, texts.end()), (Texts{kUpdating, kTimeOut, kAbort}));
    EXPECT_EQ(bench.upgrader->GetFailureCode(), vx::JobStep::BlockUnanswered);
}

}  // namespace

namespace {

// The start has already taken the size when the file is cut; a file of 19999 bytes would otherwise
// just be a slightly shorter image. A read that gives less than that size has to fail the job, not
// send what an earlier block left in the buffer.
TEST(ComJob, ImageThatShrinksUnderTheJobIsNotSentAsStaleBytes) {
    // Larger than the stream's own buffer, so that what it read ahead at
    // the start does not hide the change.
    for (uintmax_t shrunkTo : {0u, 9000u, 19999u}) {
        SCOPED_TRACE(shrunkTo);
        ComBench bench;
        const std::string path = bench.dir.Write("i.bin", RandomImage(20000));
        Recorder recorder;
        bench.platform.SetStalled(true);
        ASSERT_EQ(bench.upgrader->StartComUpgrade(path, kApp, kCradle, kPortName, 115200, &recorder), 1);
        bench.platform.WaitForStalledReader();
        // Done while the worker is stalled, so the change falls between the opening of the image
        // and the first block.
        std::filesystem::resize_file(path, shrunkTo);
        bench.platform.SetStalled(false);
        ASSERT_TRUE(recorder.WaitComplete());
        bench.WaitIdle();
        EXPECT_EQ(recorder.Results(), (std::vector<int>{0}));
        const auto texts = recorder.Messages();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(Texts(texts.end() - 2, texts.end()), (Texts{kTransferError, kAbort}));
        EXPECT_EQ(bench.upgrader->GetFailureCode(), vx::JobStep::ImageReadShort);
        EXPECT_FALSE(bench.cradle->LastJob().complete);
    }
}

}  // namespace

// ---------------------------------------------------------------- what real lines and devices do

namespace {

TEST(ComHardening, StrayReplyByteNeverAnswersAFrame) {
    // One byte too many after the size (line noise, a late repeat): were it
    // taken as the first frame's answer, every later answer would be one
    // frame off and the device would hold block 0 twice.
    struct Case {
        const char* name;
        // "77" is the right answer followed by a second "7". 0x59 is the letter Y, which the
        // cradle uses as a rejection in the retransmission cases, so taking it for an answer would
        // cause a repeat.
        std::vector<const char*> faults;
        int kind, object;
    } cases[] = {
        {"cradle, APP", {"reply:size=77"}, kApp, kCradle},
        {"cradle, Loader", {"reply:size=7+0x59"}, kLoader, kCradle},
        {"handheld unit, packets", {"packet-mode", "reply:size=77"}, kApp, kHhu},
        {"handheld unit, blocks", {"reply:size=7+Y"}, kApp, kHhu},
    };
    // 1297 bytes give 6 blocks, the last with 17 bytes of its own. Answers that are off by one
    // frame have room to show in the image.
    const auto image = RandomImage(5 * 256 + 17, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComBench bench(WithFaults(c.faults));
        ASSERT_EQ(bench.Run(image, c.kind, c.object), 1);
        const auto job = bench.cradle->LastJob();
        EXPECT_EQ(job.image, AsSent(image));
        EXPECT_EQ(job.framesRejected, 0);
        const auto texts = bench.Messages();
        // A correct image alone would not be enough: a block sent again can still end up right. No
        // rejected frame and no kRetransmit show that the extra byte was dropped.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kRetransmit), 0);
    }
}

TEST(ComHardening, StrayBytesBeforeACommandAreNotItsAnswer) {
    // A cradle version text longer than the read leaves bytes behind; they
    // must not be taken for the handshake's replies.
    vx::sim::SimOptions options;
    // Of the 70 characters the read takes 50, so 20 bytes that look like "accepted" are left over.
    options.cradleLoaderVersion = std::string(70, '1');  // '1' is "accepted"
    options.words.set2[1] ^= 1;                          // but word 2 is wrong
    ComBench bench(options);
    ASSERT_EQ(bench.Run(RandomImage(600), kApp, kCradle), 0);
    const auto texts = bench.Messages();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Cradle Loader Version: " + std::string(50, '1') + "\r\n");
    // This text proves that the device's own refusal of word 2 was read. Had a leftover "1" been
    // taken instead, the handshake would have seemed to pass.
    EXPECT_EQ(texts[1], kHandshakeFailed);
    EXPECT_FALSE(bench.cradle->LastJob().complete);
}

TEST(ComHardening, UnitReadyAfterAPaddedOrCompactReport) {
    // A unit built for a host that reads its report in one piece pads the
    // report to the 32 bytes of that read, then sends "U"; a quick one sends
    // "U" right after its text. Either way, "U" may come early, late within
    // the report's read window, or well after it.
    struct Form {
        const char* name;
        bool padded;
    } forms[] = {{"padded", true}, {"compact", false}};
    // The report's read runs for about 4.2 s, so 3900 and 4100 fall just inside it and 4500 just
    // after. 40000 is far outside.
    const uint32_t readyDelays[] = {0u, 1000u, 3900u, 4100u, 4500u, 40000u};
    struct Kind {
        int kind;
        const char* line;
    } kinds[] = {{kApp, "HHU Loader Version: V2.10\r\n"}, {kLoader, "HHU BIOS Version: V2.10\r\n"}};
    const auto image = RandomImage(1000);
    for (const auto& form : forms) {
        for (const auto& kind : kinds) {
            for (uint32_t readyMs : readyDelays) {
                SCOPED_TRACE(testing::Message()
                             << form.name << ", " << kind.line << "\"U\" after " << readyMs << " ms");
                vx::sim::SimOptions options;
                options.padReports = form.padded;
                options.readyDelayMs = readyMs;
                ComBench bench(options);
                // Raised above the longest delay: with the default near 30 s, a "U" after 40 s
                // would come too late.
                bench.upgrader->SetReplyTimeoutMs(45000);
                ASSERT_EQ(bench.Run(image, kind.kind, kHhu), 1) << bench.upgrader->GetFailureStep();
                EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, kind.line, kUpdating, kVerifying, kSuccess}));
                EXPECT_EQ(bench.cradle->LastJob().image, AsSent(image));
            }
        }
    }
}

TEST(ComHardening, WhatFollowsTheUnitsReport) {
    // The unit's report as it comes ("P", length, text, then what follows
    // it), and "U" after it.
    const auto report = [](const std::string& text, size_t zeros, const std::string& after = "") {
        // The length byte counts the text alone, without the two bytes in front or the zeros after
        // it. It is one byte, so the texts here have to stay below 256 characters.
        std::vector<uint8_t> v{'P', static_cast<uint8_t>(text.size())};
        v.insert(v.end(), text.begin(), text.end());
        v.insert(v.end(), zeros, 0x00);
        v.insert(v.end(), after.begin(), after.end());
        return v;
    };
    // With "P" and the length byte this makes exactly 32 bytes, the size of the padded report,
    // which leaves no room for padding.
    const std::string thirty(30, 'T');
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        std::string version;  // shown
        // The exact words of the failure. The empty string for success is also what GetFailureStep
        // returns then, so a single comparison serves both outcomes.
        const char* step;     // of the failure; empty: the job succeeds
    } cases[] = {
        {"padded to 32 bytes", report("V2.10", 25), "V2.10", ""},
        {"padding cut short by \"U\"", report("V2.10", 10), "V2.10", ""},
        {"a report of 32 bytes has no padding", report(thirty, 0), thirty, ""},
        {"a longer report has no padding", report(thirty + "XY", 0), thirty + "XY", ""},
        {"more zero bytes than the padding", report("V2.10", 26), "V2.10",
         "the handheld unit did not report that it is ready (\"U\")"},
        {"a zero byte after a report of 32 bytes", report(thirty, 1), thirty,
         "the handheld unit did not report that it is ready (\"U\")"},
        {"another byte in the padding", report("V2.10", 3, "X"), "V2.10",
         "the handheld unit's version report is not understood (byte 0x58 where its padding or \"U\" was expected)"},
        {"a byte at once after the text", report("V2.10", 0, "\x01"), "V2.10",
         "the handheld unit's version report is not understood (byte 0x01 where its padding or \"U\" was expected)"},
    };
    for (const auto& c : cases) {
        for (int kind : {kApp, kLoader}) {
            SCOPED_TRACE(testing::Message() << c.name << (kind == kApp ? ", APP" : ", Loader"));
            vx::sim::SimOptions options;
            options.replace[vx::sim::Step::HhuVersion] = c.reply;
            // "U" follows the report at once, so the host must find the border between the two by
            // counting and not by a pause.
            options.readyDelayMs = 0;
            ComBench bench(options);
            const std::string line =
                std::string(kind == kApp ? "HHU Loader" : "HHU BIOS") + " Version: " + c.version + "\r\n";
            const bool ok = std::string(c.step).empty();
            ASSERT_EQ(bench.Run(RandomImage(600), kind, kHhu), ok ? 1 : 0);
            EXPECT_EQ(bench.upgrader->GetFailureStep(), c.step);
            if (ok) {
                EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, line, kUpdating, kVerifying, kSuccess}));
            } else {
                // The version line is still shown, since the report's text was read before the
                // fault behind it, but kUpdating is not: no transfer was begun.
                EXPECT_EQ(bench.Messages(), (Texts{kCradleLoader, line, kAbort}));
            }
        }
    }
}

TEST(ComHardening, NothingThatFollowsAVersionTextAnswersTheNextCommand) {
    // Version texts padded with zero bytes (to the read or past it) or
    // followed by stray bytes: none of it may be taken for the reply to the
    // next command (the entry command, a handshake word), however quickly it
    // follows the text.
    const auto bytes = [](const std::string& text, size_t zeros, const std::string& after = "") {
        // Builds a plain text without "P" or a length byte. For a framed report the caller puts
        // those two bytes into the text.
        std::vector<uint8_t> v(text.begin(), text.end());
        v.insert(v.end(), zeros, 0x00);
        v.insert(v.end(), after.begin(), after.end());
        return v;
    };
    const std::string report = std::string("P\x05") + "V1.02";
    struct Case {
        const char* name;
        int kind, object;
        bool packetMode;
        vx::sim::Step step;
        std::vector<uint8_t> reply;
        // The first line shown, which must be free of padding and of whatever follows. Stray "2"s
        // would refuse the handshake of the good device, and stray "1"s would accept it for the
        // bad one, so the two runs cover both kinds of mistake.
        std::string line;
    } cases[] = {
        {"cradle BIOS text padded to the read", kLoader, kCradle, false, vx::sim::Step::BiosVersion,
         bytes("VXC BIOS V1.00", 36), "Cradle BIOS Version: VXC BIOS V1.00\r\n"},
        {"cradle BIOS text padded past the read", kLoader, kCradle, false, vx::sim::Step::BiosVersion,
         bytes("VXC BIOS V1.00", 50), "Cradle BIOS Version: VXC BIOS V1.00\r\n"},
        {"cradle loader text padded to the read", kApp, kCradle, false, vx::sim::Step::Version, bytes("V1.02", 45),
         kCradleLoader},
        {"cradle loader text padded past the read", kApp, kCradle, false, vx::sim::Step::Version, bytes("V1.02", 64),
         kCradleLoader},
        {"cradle loader text longer than the read", kApp, kCradle, false, vx::sim::Step::Version,
         bytes(std::string(50, 'V'), 0, "22222"), "Cradle Loader Version: " + std::string(50, 'V') + "\r\n"},
        {"plain text padded past the read (packets)", kApp, kHhu, true, vx::sim::Step::Version, bytes("V1.00", 60),
         "Cradle Loader Version: V1.00\r\n"},
        {"report padded to the read", kApp, kHhu, false, vx::sim::Step::Version, bytes(report, 43), kCradleLoader},
        {"report padded, then what looks like replies", kLoader, kHhu, false, vx::sim::Step::Version,
         bytes(report, 43, "1111"), kCradleLoader},
        {"report, then what looks like replies", kApp, kHhu, false, vx::sim::Step::Version, bytes(report, 0, "1111"),
         kCradleLoader},
    };
    for (const auto& c : cases) {
        // The speed changes how long the tail is on its way: 50 bytes take about 52 ms at 9600
        // baud and about 4 ms at 115200.
        for (int baud : {9600, 115200}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << baud << " baud");
            vx::sim::SimOptions options;
            options.unframedVersion = c.packetMode;
            options.replace[c.step] = c.reply;
            // The text comes while the host reads it, not before: what runs
            // past the read is still on the line when the read ends.
            options.delayMs[c.step] = 700;
            // A wrong second word: a stray "1" taken for its reply would
            // let the job go on.
            ComBench good(options);
            const auto image = RandomImage(700);
            EXPECT_EQ(good.Run(image, c.kind, c.object, baud), 1) << good.upgrader->GetFailureStep();
            EXPECT_EQ(good.Messages().at(0), c.line);
            EXPECT_EQ(good.cradle->LastJob().image, AsSent(image));
            EXPECT_EQ(good.cradle->LineErrors(), 0);
            (c.kind == kLoader && c.object == kCradle ? options.words.set1 : options.words.set2)[1] ^= 1;
            // The same reply, but the device now refuses the second word. The job has to fail with
            // the refusal itself; ending for another reason would not pass the check below.
            ComBench bad(options);
            EXPECT_EQ(bad.Run(image, c.kind, c.object, baud), 0);
            const auto badTexts = bad.Messages();
            EXPECT_NE(std::find(badTexts.begin(), badTexts.end(), kHandshakeFailed), badTexts.end());
        }
    }
}

// A framed report is read to its stated length, even past the size of the first read: 62 bytes
// here for the cradle and 42 for the unit. A plain text has no length and is cut at 50 characters.
TEST(ComHardening, LongVersionReportsAreReadWhole) {
    const std::string cradle(60, 'C');  // more than the 50-byte read
    const std::string unit(40, 'H');    // more than the 32-byte read
    vx::sim::SimOptions options;
    options.cradleLoaderVersion = cradle;
    options.hhuVersion = unit;
    options.readyDelayMs = 0;
    ComBench bench(options);
    ASSERT_EQ(bench.Run(RandomImage(700), kApp, kHhu), 1);
    EXPECT_EQ(bench.Messages(), (Texts{"Cradle Loader Version: " + cradle + "\r\n",
                                       "HHU Loader Version: " + unit + "\r\n", kUpdating, kVerifying, kSuccess}));
}

TEST(ComHardening, DeviceTextIsShownNotObeyed) {
    // A version text that would forge a success line and drive the terminal.
    const std::string hostile = "V1\r\nUpdate success.\r\n\x1b]0;owned\x07\x1b[31m\x7f\x9b\xa0\xff\\";
    // Control bytes, 0x7f and the bytes from 0x80 up that are used here appear as \x and two small
    // hexadecimal digits. A backslash is doubled, so that one sent by the device cannot be
    // mistaken for the start of such a code. Printable parts such as "[31m" stay as they are.
    const std::string shown =
        "V1\\x0d\\x0aUpdate success.\\x0d\\x0a\\x1b]0;owned\\x07\\x1b[31m\\x7f\\x9b\\xa0\\xff\\\\";
    struct Case {
        const char* name;
        int kind, object;
        bool unframed;
        std::string line;
    } cases[] = {
        {"framed report", kApp, kHhu, false, "Cradle Loader Version: " + shown + "\r\n"},
        {"unframed text", kApp, kHhu, true, "Cradle Loader Version: " + shown + "\r\n"},
        {"cradle text", kApp, kCradle, false, "Cradle Loader Version: " + shown + "\r\n"},
        {"cradle BIOS text", kLoader, kCradle, false, "Cradle BIOS Version: " + shown + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx::sim::SimOptions options;
        options.cradleLoaderVersion = hostile;
        options.cradleBiosVersion = hostile;
        options.unframedVersion = c.unframed;
        ComBench bench(options);
        ASSERT_EQ(bench.Run(RandomImage(300), c.kind, c.object), 1);
        EXPECT_EQ(bench.Messages().at(0), c.line);
    }
}

TEST(ComHardening, ShortReplyTimeOutsAreKept) {
    // 100 and 700 ms are shorter than the 1.1 s of a single read time-out. Waiting in whole reads
    // would overshoot them, so the last read has to be cut to the time that is left.
    for (uint32_t limitMs : {100u, 700u, 1500u}) {
        SCOPED_TRACE(limitMs);
        ComBench bench(WithFaults({"silent:entry"}));
        bench.upgrader->SetReplyTimeoutMs(limitMs);
        ASSERT_EQ(bench.Run(RandomImage(512), kApp, kHhu), 0);
        EXPECT_EQ(bench.Messages(), (Texts{kTimeOut, kAbort}));
        // Entry command, 20 ms: then the wait for its reply.
        const uint64_t waited = bench.ElapsedMs() - 20;
        EXPECT_GE(waited, limitMs);
        EXPECT_LE(waited, limitMs + 100);
    }
}

// Every cause says what came where something else was expected, or that
// nothing came: the words and the user's next move depend on it.
TEST(ComHardening, TheStepThatFailedIsKnown) {
    using vx::JobStep;
    struct Case {
        std::vector<const char*> faults;
        int kind, object;
        JobStep step;
        // The full sentence as users get it, with received bytes as 0x and two small digits even
        // if they are printable: "X" appears as 0x58. Of several bytes the first one is named, so
        // "0x00+2" is reported as 0x00 although the right answer follows.
        const char* words;
    } cases[] = {
        {{"silent:entry"}, kApp, kHhu, JobStep::EntryUnanswered, "the cradle did not answer the entry command"},
        {{"reply:entry=0x00+2"},
         kApp,
         kHhu,
         JobStep::EntryWrongReply,
         "the entry command was answered with 0x00 where \"2\" was expected"},
        {{"reply:entry=0x1b"},
         kLoader,
         kCradle,
         JobStep::EntryWrongReply,
         "the entry command was answered with 0x1b where \"2\" was expected"},
        {{"silent:job-echo"},
         kLoader,
         kCradle,
         JobStep::JobCommandUnanswered,
         "the cradle did not answer the job command"},
        {{"reply:job-echo=X"},
         kApp,
         kCradle,
         JobStep::JobCommandWrongReply,
         "the job command \"C\" was answered with 0x58 where its echo was expected"},
        {{"reply:job-echo=0x00"},
         kLoader,
         kHhu,
         JobStep::JobCommandWrongReply,
         "the job command \"E\" was answered with 0x00 where its echo was expected"},
        {{"silent:version"}, kApp, kHhu, JobStep::NoVersionText, "the cradle sent no version text"},
        {{"reply:handshake2=2"}, kApp, kHhu, JobStep::HandshakeRefused, "the device refused the handshake"},
        {{"reply:handshake1=2"}, kLoader, kCradle, JobStep::CradleHandshakeRefused, "the cradle refused the handshake"},
        {{"silent:handshake2"}, kApp, kHhu, JobStep::HandshakeUnanswered, "nothing answered handshake word 2 of 3"},
        {{"silent:handshake1"},
         kLoader,
         kCradle,
         JobStep::HandshakeUnanswered,
         "nothing answered handshake word 1 of 3"},
        {{"reply:handshake3=0x00"},
         kApp,
         kCradle,
         JobStep::HandshakeWrongReply,
         "handshake word 3 of 3 was answered with 0x00 where \"1\" (accepted) or \"2\" (refused) was expected"},
        {{"silent:hhu-version"}, kApp, kHhu, JobStep::NoUnitVersion, "the handheld unit sent no version report"},
        {{"reply:ready=X"},
         kApp,
         kHhu,
         JobStep::UnitNotReady,
         "the handheld unit did not report that it is ready (\"U\")"},
        {{"reply:size=N"},
         kApp,
         kCradle,
         JobStep::SizeRefused,
         "the device refused the transfer size (0x4e where \"7\" was expected)"},
        {{"reply:size=0xff"},
         kLoader,
         kHhu,
         JobStep::SizeRefused,
         "the device refused the transfer size (0xff where \"7\" was expected)"},
        {{"silent:size"}, kApp, kCradle, JobStep::SizeUnanswered, "nothing answered the transfer size within 5 s"},
        {{"delay:size=6000"}, kApp, kHhu, JobStep::SizeUnanswered, "nothing answered the transfer size within 5 s"},
        {{"reject:1x4"}, kApp, kCradle, JobStep::BlockRejected, "the device rejected block 2 of 2 four times"},
        {{"mute-after:1"}, kApp, kCradle, JobStep::BlockUnanswered, "the device did not answer block 2 of 2"},
        {{"reply:verify=0x00"},
         kApp,
         kHhu,
         JobStep::VerifyWrongReply,
         "the handheld unit did not confirm the written image (0x00 where 0x87 was expected)"},
        {{"silent:verify"},
         kLoader,
         kHhu,
         JobStep::ImageNotConfirmed,
         "the handheld unit did not confirm the written image within 45 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        ComBench bench(WithFaults(c.faults));
        // 512 bytes make 2 blocks. Faults count frames from 0 and the sentences from 1, so
        // "reject:1x4" is reported as block 2 of 2.
        ASSERT_EQ(bench.Run(RandomImage(512), c.kind, c.object), 0);
        EXPECT_EQ(bench.upgrader->GetFailureCode(), c.step);
        EXPECT_EQ(bench.upgrader->GetFailureStep(), c.words);
    }
    // The counterpart: a job that succeeds names no step, so callers can take an empty string as
    // "nothing failed".
    ComBench bench;
    ASSERT_EQ(bench.Run(RandomImage(512), kApp, kHhu), 1);
    EXPECT_EQ(bench.upgrader->GetFailureStep(), "");
}

}  // namespace
