// What people and scripts see of a job: phase, progress line, JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/device_text.h"
#include "job_view.h"

using vx::cli::JobTracker;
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
                // What is shown is the full line's beginning, or a cut name.
                EXPECT_TRUE(full.rfind(line, 0) == 0 || line.find('~') != std::string::npos) << line;
            }
        }
        EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, 200), full);
    }
    // Narrow: the right-most fields go first, the percent stays longest.
    JobTracker job("/dev/ttyUSB0", size, 115200);
    job.OnText("Updating, don't remove power ...\r\n");
    double t = 0;
    for (int done = 1; done <= 2000; ++done, t += 0.02) job.OnBlocks(done, static_cast<int>(size / 256), t);
    job.OnProgress(12);
    EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, 30), "ttyUSB0  transferring   12%");
    EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, 49), "ttyUSB0  transferring   12%");
    EXPECT_EQ(vx::cli::RenderProgressLine(job, t, false, 50), "ttyUSB0  transferring   12%  500.0 KiB of 4.00 MiB");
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

}  // namespace
