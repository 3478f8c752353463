// What people and scripts see of a job: phase, progress line, JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/device_text.h"
#include "job_trace.h"
#include "job_view.h"

using vx::cli::JobTrace;
using vx::cli::JobTracker;
using vx::cli::TraceEntry;
using vx::cli::Phase;

namespace {

TEST(JobView, PhaseFollowsTheJobsTexts) {
    JobTracker job("ttyUSB0", 1000, 115200);
    EXPECT_EQ(job.State().phase, Phase::Connecting);
    job.OnText("Cradle Loader Version: V1.02\r\n");
    EXPECT_EQ(job.State().phase, Phase::Identifying);
    job.OnText("HHU Loader Version: V2.10\r\n");
    EXPECT_EQ(job.State().phase, Phase::Identifying);
    job.OnText("Updating, don't remove power ...\r\n");
    EXPECT_EQ(job.State().phase, Phase::Transferring);
    job.OnText("Flash verifying ...\r\n");
    EXPECT_EQ(job.State().phase, Phase::Verifying);
    job.OnComplete(1);
    EXPECT_EQ(job.State().phase, Phase::Done);
    job.OnText("Update success.\r\n");
    EXPECT_EQ(job.State().phase, Phase::Done);

    JobTracker failed("d", 10, 0);
    failed.OnComplete(0);
    EXPECT_EQ(failed.State().phase, Phase::Failed);
}

TEST(JobView, RateShareOfLineAndEtaOnlyWhenMeaningful) {
    // 4 MiB at 11 520 bytes/s: the whole of a 115200-baud line.
    const uint64_t size = 4u << 20;
    JobTracker job("ttyUSB0", size, 115200);
    job.OnText("Updating, don't remove power ...\r\n");
    const int total = static_cast<int>(size / 256);
    const double perBlock = 256.0 / 11520.0;
    job.OnBlocks(1, total, 0.0);
    EXPECT_FALSE(job.Eta(0.0));  // nothing to base it on yet
    int done = 1;
    double t = 0;
    while (t < 1.0) {
        t += perBlock;
        job.OnBlocks(++done, total, t);
    }
    EXPECT_NEAR(job.State().rate, 11520.0, 1.0);
    EXPECT_FALSE(job.Eta(t));  // too early: under 1.5 s and under 2 %
    while (static_cast<uint64_t>(done) * 256 < size / 10) {
        t += perBlock;
        job.OnBlocks(++done, total, t);
    }
    job.OnProgress(100 * done / total);
    const auto eta = job.Eta(t);
    ASSERT_TRUE(eta);
    EXPECT_NEAR(*eta, static_cast<double>(size - done * 256ull) / 11520.0, 1.0);
    const std::string line = vx::cli::RenderProgressLine(job, t, false);
    EXPECT_NE(line.find("ttyUSB0  transferring   10%"), std::string::npos) << line;
    EXPECT_NE(line.find("of 4.00 MiB"), std::string::npos) << line;
    EXPECT_NE(line.find("11.2 KiB/s  100% of line  ETA 5:"), std::string::npos) << line;
    // A stalled transfer has no rate in its window any more, and no ETA.
    job.OnBlocks(done, total, t + 10);
    EXPECT_EQ(job.State().rate, 0.0);
    EXPECT_FALSE(job.Eta(t + 10));
    // USB: no line rate to compare with.
    JobTracker usb("/dev/hidraw3", 512, 0);
    usb.OnBlocks(1, 2, 0);
    usb.OnBlocks(2, 2, 0.5);
    EXPECT_EQ(vx::cli::RenderProgressLine(usb, 0.5, false).find("of line"), std::string::npos);
}

// The live line never takes more columns than the terminal has: fields go
// from the right, then the name is cut; a name's control characters come
// escaped (as the label is made) and count as what they show.
TEST(JobView, ProgressLineFitsTheTerminal) {
    const uint64_t size = 4u << 20;
    struct Case {
        std::string device;
        std::string shortName;
    } names[] = {
        {"/dev/ttyUSB0", "ttyUSB0"},
        {"ttyS1", "ttyS1"},
        {"/dev/pts/3", "pts/3"},
        {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
         "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "1-2:1.0"},
        {"\\\\?\\hid#vid_8865&pid_8856#7&2d2a3c1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", "7&2d2a3c1&0&0000"},
        {"\\\\.\\COM3", "COM3"},
        {"usb", "usb"},
        {"/dev/tty\x1b[31mX", "tty\x1b[31mX"},  // shown escaped
        {"/dev/\xe4\xb8\xb2\xe5\x8f\xa3\xe4\xb8\xb2\xe5\x8f\xa3\xe4\xb8\xb2\xe5\x8f\xa3",
         "\xe4\xb8\xb2\xe5\x8f\xa3\xe4\xb8\xb2\xe5\x8f\xa3\xe4\xb8\xb2\xe5\x8f\xa3"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.device);
        EXPECT_EQ(vx::cli::ShortDeviceName(n.device), n.shortName);
        const std::string shown =
            vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(n.shortName.data()), n.shortName.size());
        JobTracker job(n.device, size, 115200, shown);
        EXPECT_EQ(shown.find('\x1b'), std::string::npos);
        job.OnText("Updating, don't remove power ...\r\n");
        double t = 0;
        for (int done = 1; done <= 2000; ++done, t += 0.02) job.OnBlocks(done, static_cast<int>(size / 256), t);
        job.OnProgress(12);
        const std::string full = vx::cli::RenderProgressLine(job, t, false);
        for (int width : {1, 5, 10, 20, 39, 40, 79, 80, 119, 200}) {
            SCOPED_TRACE(width);
            for (bool colour : {false, true}) {
                std::string line = vx::cli::RenderProgressLine(job, t, colour, width);
                if (colour) {
                    for (size_t at; (at = line.find("\x1b[")) != std::string::npos;)
                        line.erase(at, line.find('m', at) - at + 1);
                }
                EXPECT_LE(vx::cli::TextColumns(line), static_cast<size_t>(width)) << line;
                EXPECT_FALSE(line.empty());
                // What is shown is the full line with fields left out, or a
                // cut name.
                if (line.find('~') == std::string::npos) {
                    size_t at = 0;
                    for (size_t from = 0; from < line.size();) {
                        const size_t gap = line.find("  ", from + 1);
                        const std::string part = line.substr(from, gap == std::string::npos ? gap : gap - from);
                        at = full.find(part, at);
                        ASSERT_NE(at, std::string::npos) << "'" << part << "' of " << line;
                        from = gap == std::string::npos ? line.size() : gap;
                    }
                }
            }
        }
        EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, 200), full);
    }
}

// Narrow: the fields worth least go first (the share of the line, the rate,
// the bytes, then the ETA); the percent stays longest. At 80 columns (79
// usable) the ETA stays and the share goes.
TEST(JobView, NarrowLineDropsTheShareFirstAndKeepsTheEta) {
    const uint64_t size = 4u << 20;
    JobTracker job("/dev/ttyUSB0", size, 115200);
    job.OnText("Updating, don't remove power ...\r\n");
    double t = 0;
    for (int done = 1; done <= 2000; ++done, t += 0.02) job.OnBlocks(done, static_cast<int>(size / 256), t);
    job.OnProgress(12);
    const std::string full = vx::cli::RenderProgressLine(job, t, false);
    ASSERT_EQ(full, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  100% of line  ETA 4:48");
    const struct {
        int width;
        const char* line;
    } cases[] = {
        {200, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  100% of line  ETA 4:48"},
        {86, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  100% of line  ETA 4:48"},
        {85, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  ETA 4:48"},
        {79, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  ETA 4:48"},
        {72, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  12.5 KiB/s  ETA 4:48"},
        {71, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  ETA 4:48"},
        {60, "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB  ETA 4:48"},
        {59, "ttyUSB0  transferring   12%  ETA 4:48"},
        {37, "ttyUSB0  transferring   12%  ETA 4:48"},
        {36, "ttyUSB0  transferring   12%"},
        {27, "ttyUSB0  transferring   12%"},
        {26, "ttyUSB0  transferring"},
    };
    for (const auto& c : cases) EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, c.width), c.line) << c.width;
}

// Until the device first answers: the seconds waited of the bound, nothing
// else (no percent, no bytes); then the usual fields.
TEST(JobView, ConnectingShowsTheSecondsWaitedOfTheBound) {
    JobTracker job("/dev/ttyUSB0", 64 * 1024, 115200);
    EXPECT_EQ(vx::cli::RenderProgressLine(job, 5.0, false), "ttyUSB0  connecting    0%  0 B of 64.0 KiB");  // no bound
    job.OnWaitStart(100.0, 30.0);
    const struct {
        double now;
        int width;
        const char* line;
    } cases[] = {
        {100.0, 0, "ttyUSB0  connecting 0 s of 30"},
        {112.9, 0, "ttyUSB0  connecting 12 s of 30"},
        {112.9, 80, "ttyUSB0  connecting 12 s of 30"},
        {112.9, 25, "ttyUSB0  connecting"},
        {99.0, 0, "ttyUSB0  connecting 0 s of 30"},    // a clock read before the start
        {145.0, 0, "ttyUSB0  connecting 30 s of 30"},  // never past the bound
    };
    for (const auto& c : cases) EXPECT_EQ(vx::cli::RenderProgressLine(job, c.now, false, c.width), c.line) << c.now;
    JobTracker usb("usb", 1000, 0);
    usb.OnWaitStart(0, 1.5);
    EXPECT_EQ(vx::cli::RenderProgressLine(usb, 1.2, false), "usb  connecting 1 s of 1.5");
    // The first byte from the device: the wait is over.
    job.OnAnswer();
    EXPECT_EQ(vx::cli::RenderProgressLine(job, 112.9, false), "ttyUSB0  connecting    0%  0 B of 64.0 KiB");
    job.OnText("Cradle Loader Version: V1.02\r\n");
    EXPECT_EQ(vx::cli::RenderProgressLine(job, 113.0, false), "ttyUSB0  identifying    0%  0 B of 64.0 KiB");
}

TEST(JobView, ShareOfLineOnlyForAPacedLineAndNeverOverAHundred) {
    // 256 bytes every 10 ms: 25.6 kB/s, over twice what 115200 baud carries
    // (a burst into the driver's buffers, or a line that is not paced).
    for (int baud : {115200, 0}) {
        JobTracker job("ttyUSB0", 1u << 20, baud);
        for (int done = 1; done <= 300; ++done) job.OnBlocks(done, 4096, done * 0.01);
        const std::string line = vx::cli::RenderProgressLine(job, 3.0, false);
        if (baud) {
            EXPECT_NE(line.find("  100% of line"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line.find("of line"), std::string::npos) << line;
        }
    }
}

TEST(JobView, RedrawsAtMostTenTimesASecondAndOnlyOnChange) {
    vx::cli::RedrawThrottle throttle;
    EXPECT_TRUE(throttle.ShouldDraw("a", 0.00));
    EXPECT_FALSE(throttle.ShouldDraw("b", 0.05));  // too soon
    EXPECT_TRUE(throttle.ShouldDraw("b", 0.11));
    EXPECT_FALSE(throttle.ShouldDraw("b", 5.00));       // unchanged
    EXPECT_TRUE(throttle.ShouldDraw("b", 5.01, true));  // the end always shows
    int draws = 0;
    for (int i = 0; i < 1000; ++i) draws += throttle.ShouldDraw(std::to_string(i), 6.0 + i * 0.001);
    EXPECT_LE(draws, 11);
}

TEST(JobView, JsonLinesParseAndCarryWhatTheyShould) {
    const std::string log = vx::cli::JsonLog("ttyS0", std::string("V1 \xff\x01 \"q\"\r\n"));
    ASSERT_EQ(log.back(), '\n');
    const auto j = nlohmann::json::parse(log);
    EXPECT_EQ(j["type"], "log");
    EXPECT_EQ(j["device"], "ttyS0");
    EXPECT_EQ(j["text"], "V1 \xef\xbf\xbd\x01 \"q\"\r\n");  // not UTF-8: replaced, not broken

    JobTracker job("ttyS0", 1000, 9600);
    job.OnBlocks(2, 4, 1.0);
    job.OnProgress(50);
    const auto p = nlohmann::json::parse(vx::cli::JsonProgress(job, 1.0));
    EXPECT_EQ(p["type"], "progress");
    EXPECT_EQ(p["percent"], 50);
    EXPECT_EQ(p["bytes"], 512);
    EXPECT_EQ(p["total"], 1000);
    EXPECT_FALSE(p.contains("eta"));

    const auto r = nlohmann::json::parse(
        vx::cli::JsonResult("ttyS0", 0, 1, "the cradle did not answer the entry command", "entry_unanswered"));
    EXPECT_EQ(r["type"], "result");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["exit"], 1);
    EXPECT_EQ(r["failure"], "the cradle did not answer the entry command");
    EXPECT_EQ(r["step"], "entry_unanswered");
    const auto ok = nlohmann::json::parse(vx::cli::JsonResult("ttyS0", 1, 0, "", ""));
    EXPECT_FALSE(ok.contains("failure"));
    EXPECT_FALSE(ok.contains("step"));
}

// One trace line per exchange: its time, direction, length, the bytes in
// hex (a long block shortened, its length kept), text escaped when the
// bytes read as text.
TEST(JobTraceLines, ShowEachExchangeBoundedAndEscaped) {
    std::vector<uint8_t> frame(258);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    const std::string version = "Cradle Loader Version: V1.02\r\n";
    const struct {
        const char* what;
        double ms;
        bool sent;
        std::vector<uint8_t> bytes;
        const char* line;
    } cases[] = {
        {"one byte", 153.7, true, {'1'}, "trace: pts/3: 153 ms sent 1 B: 31 \"1\"\n"},
        {"a reply", 2004, false, {'2'}, "trace: pts/3: 2004 ms received 1 B: 32 \"2\"\n"},
        {"binary", 0, true, {0x00, 0xC2, 0x01, 0x00}, "trace: pts/3: 0 ms sent 4 B: 00 c2 01 00\n"},
        {"a block", 5000, true, frame,
         "trace: pts/3: 5000 ms sent 258 B: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \xe2\x80\xa6 (+242)\n"},
        {"text", 10, false, std::vector<uint8_t>(version.begin(), version.begin() + 30),
         "trace: pts/3: 10 ms received 30 B: 43 72 61 64 6c 65 20 4c 6f 61 64 65 72 20 56 65 72 73 69 6f 6e 3a 20 56 31 "
         "2e 30 32 0d 0a \"Cradle Loader Version: V1.02\\x0d\\x0a\"\n"},
        {"a hostile text", 1, false, {'O', 'K', 0x1b, '[', '2', 'J'},
         "trace: pts/3: 1 ms received 6 B: 4f 4b 1b 5b 32 4a \"OK\\x1b[2J\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TraceEntry e = vx::cli::MakeTraceEntry(c.ms, c.sent, c.bytes);
        const std::string line = vx::cli::TraceLine("pts/3", e);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.find('\x1b'), std::string::npos);
        const auto j = nlohmann::json::parse(vx::cli::TraceJson("/dev/pts/3", e));
        EXPECT_EQ(j["type"], "trace");
        EXPECT_EQ(j["length"], c.bytes.size());
        EXPECT_EQ(j["direction"], c.sent ? "sent" : "received");
    }
}

// Serial bytes close together in one direction make one exchange; a change
// of direction or a quiet line ends it; HID reports stay one each. A device
// that never stops sending is not held in memory.
TEST(JobTraceLines, ExchangesAreJoinedAndBounded) {
    std::vector<TraceEntry> got;
    JobTrace serial(true, [&](const TraceEntry& e) { got.push_back(e); });
    serial.Start(10.0);
    const uint8_t one = '1', two = '2';
    serial.Bytes(true, &one, 1, 10.001);
    serial.Bytes(false, &two, 1, 10.030);  // the direction changed
    for (int i = 0; i < 30; ++i) serial.Bytes(false, &two, 1, 10.031 + i * 0.001);
    serial.Flush(10.070, false);  // not quiet for long enough yet
    ASSERT_EQ(got.size(), 1u);
    serial.Flush(10.2, false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].sent);
    EXPECT_NEAR(got[0].ms, 1.0, 0.01);
    EXPECT_EQ(got[1].length, 31u);
    EXPECT_NEAR(got[1].ms, 30.0, 0.01);
    serial.Bytes(false, &two, 1, 11.0);
    serial.Bytes(false, &two, 1, 11.2);  // after a quiet line: another exchange
    serial.Flush(11.2, true);
    ASSERT_EQ(got.size(), 4u);
    // Without end: only its first bytes are kept, its length counted.
    got.clear();
    std::vector<uint8_t> flood(1 << 16, 0x55);
    for (int i = 0; i < 100; ++i) serial.Bytes(false, flood.data(), static_cast<int>(flood.size()), 12.0 + i * 0.001);
    serial.Flush(13.0, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 100u << 16);
    EXPECT_LT(got[0].hex.size(), 80u);

    // A secret is an exchange of its own, shown by its length only, even
    // between bytes sent just before and after it.
    got.clear();
    serial.Bytes(true, &one, 1, 14.0);
    serial.Bytes(true, nullptr, 4, 14.001);
    serial.Bytes(true, &one, 1, 14.002);
    serial.Flush(15.0, true);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].length, 4u);
    EXPECT_EQ(got[1].hex, vx::cli::kTraceHidden);
    EXPECT_EQ(got[1].text, "");
    EXPECT_EQ(got[2].hex, "31");
    EXPECT_EQ(vx::cli::MakeTraceEntry(0, true, {0x09, 0xf8, 0xe7, 0xd6}, 0, true).hex, vx::cli::kTraceHidden);

    got.clear();
    JobTrace hid(false, [&](const TraceEntry& e) { got.push_back(e); });
    hid.Start(0);
    const std::vector<uint8_t> report(33, 0x35);
    hid.Bytes(false, report.data(), 33, 0.001);
    hid.Bytes(false, report.data(), 33, 0.002);
    EXPECT_EQ(got.size(), 2u);
}

}  // namespace
