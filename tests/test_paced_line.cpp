// The simulated cradle on a paced pseudo-terminal: bytes take no less time
// than on the wire at the line's speed, in both directions and after the
// switch of speed a job makes. Real time: only lower bounds are checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "com_harness.h"
#include "sim/pty_cradle.h"
#include "platform/clock_util.h"
#include "platform/linux/tty_device.h"

namespace {

// The wire time of `bytes` bytes at `baud`, 10 bits a byte, in microseconds.
uint64_t WireUs(uint64_t bytes, int baud) {
    return bytes * 10u * 1000000u / static_cast<uint64_t>(baud);
}

vx::sim::SimOptions QuickCradle() {
    vx::sim::SimOptions o;
    o.replyDelayMs = 0;
    o.readyDelayMs = 0;
    o.verifyDelayMs = 0;
    o.switchTimeMs = 0;
    return o;
}

// Starts the cradle and opens its line at 9600 baud.
void OpenAt9600(vx::sim::PtyCradle& cradle, std::shared_ptr<vx::lx::TtyDevice>& line) {
    std::string error;
    ASSERT_TRUE(cradle.Start(&error)) << error;
    line = vx::lx::TtyDevice::Open(cradle.SlavePath(), nullptr);
    ASSERT_TRUE(line);
    vx::LineSettings settings;
    settings.baudRate = 9600;
    ASSERT_TRUE(line->SetLine(settings));
}

TEST(PacedLine, RepliesTakeTheirWireTimeAtTheLineSpeed) {
    vx::sim::PtyCradle cradle(QuickCradle());
    cradle.SetPaced(true);
    std::shared_ptr<vx::lx::TtyDevice> line;
    ASSERT_NO_FATAL_FAILURE(OpenAt9600(cradle, line));

    // The cradle's BIOS version after "0": the command and the text, one
    // byte after the other at 9600 baud.
    const std::string bios = vx::sim::SimOptions{}.cradleBiosVersion;
    uint8_t query = '0';
    uint64_t start = vx::MonotonicUs();
    ASSERT_EQ(line->Write(&query, 1, 1000), 1);
    std::vector<uint8_t> text(bios.size());
    ASSERT_EQ(line->Read(text.data(), static_cast<int>(text.size()), 5000), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(text.begin(), text.end()), bios);
    EXPECT_GE(vx::MonotonicUs() - start, WireUs(1 + bios.size(), 9600));

    // "1" and its "2".
    uint8_t entry = '1';
    start = vx::MonotonicUs();
    ASSERT_EQ(line->Write(&entry, 1, 1000), 1);
    uint8_t reply = 0;
    ASSERT_EQ(line->Read(&reply, 1, 5000), 1);
    EXPECT_EQ(reply, '2');
    EXPECT_GE(vx::MonotonicUs() - start, WireUs(2, 9600));
    line->Cancel();
    line.reset();
    cradle.Stop();
}

// Behind a simulated adapter the device's answer waits in the adapter until
// the timer runs out (a one-byte answer never fills a packet). Real time:
// a lower bound only.
TEST(PacedLine, AdapterHoldsTheAnswerUntilItsTimerRunsOut) {
    vx::sim::PtyCradle cradle(QuickCradle());
    cradle.SetPaced(true);
    cradle.SetAdapterLatency(40);
    std::shared_ptr<vx::lx::TtyDevice> line;
    ASSERT_NO_FATAL_FAILURE(OpenAt9600(cradle, line));
    uint8_t entry = '1';
    const uint64_t start = vx::MonotonicUs();
    ASSERT_EQ(line->Write(&entry, 1, 1000), 1);
    uint8_t reply = 0;
    ASSERT_EQ(line->Read(&reply, 1, 5000), 1);
    EXPECT_EQ(reply, '2');
    EXPECT_GE(vx::MonotonicUs() - start, 40000u + WireUs(2, 9600));
    line->Cancel();
    line.reset();
    cradle.Stop();
}

TEST(PacedLine, JobTakesTheWireTimeOfItsFramesAtTheJobsSpeed) {
    vx::sim::PtyCradle cradle(QuickCradle());
    cradle.SetPaced(true);
    std::string error;
    ASSERT_TRUE(cradle.Start(&error)) << error;
    vxtest::TempDir dir;
    const int blocks = 16;
    const auto image = vxtest::RandomImage(256 * blocks, 4);
    const std::string path = dir.Write("image.bin", image);
    vxtest::Recorder recorder;
    {
        CVX7K30UpgradeUtil upgrader;
        ASSERT_TRUE(
            upgrader.StartComUpgrade(path, vxtest::kApp, vxtest::kCradle, cradle.SlavePath(), 460800, &recorder));
        ASSERT_TRUE(recorder.WaitComplete(60));
        while (upgrader.IsBusy()) std::this_thread::yield();
    }
    cradle.Stop();
    ASSERT_EQ(recorder.Results(), std::vector<int>{1});
    const vx::sim::JobRecord job = cradle.Model().LastJob();
    ASSERT_TRUE(job.complete);
    EXPECT_EQ(job.image, vxtest::AsSent(image));
    EXPECT_EQ(job.baud, 460800);
    // From the end of the first frame to the end of the last: the other
    // frames and an acknowledgement for each of them, at 460800 baud (a
    // pseudo-terminal without pacing takes some 0.1 ms a block).
    EXPECT_GE(job.completedAtUs - job.firstFrameAtUs, WireUs((blocks - 1) * (258 + 1), 460800));
}

}  // namespace
