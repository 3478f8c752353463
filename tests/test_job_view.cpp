// What people and scripts see of a job: phase, progress line, JSON lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
