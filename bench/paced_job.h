// One serial job of vxflash against the simulated cradle on a paced
// pseudo-terminal (as `vxsim --pace`, the device answering at once), for the
// benchmarks of the paced line: its CPU, wall time and transfer time.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "com_harness.h"
#include "ping_pong.h"
#include "sim/pty_cradle.h"

namespace vxbench {

struct Job {
    size_t blocks = 0;
    double flasherCpu = 0;  // seconds
    double wallSeconds = 0;
    double framesSeconds = 0;  // end of the first frame to the end of the last
    int rejected = 0;
};

// `adapterLatencyMs`: a simulated USB serial adapter's latency timer
// between the line and vxflash (0: none).
inline bool RunJob(size_t size, int baud, Job& job, uint32_t adapterLatencyMs = 0) {
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(size, 11);
    const std::string imagePath = dir.Write("image.bin", image);
    vx::sim::SimOptions options;
    options.replyDelayMs = 0;
    options.readyDelayMs = 0;
    options.verifyDelayMs = 0;
    options.switchTimeMs = 0;
    options.recordReceived = false;
    vx::sim::PtyCradle cradle(options);
    cradle.SetPaced(true);
    cradle.SetAdapterLatency(adapterLatencyMs);
    std::string error;
    if (!cradle.Start(&error)) {
        std::fprintf(stderr, "the paced cradle did not start: %s\n", error.c_str());
        return false;
    }
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    vxtest::Child flash({VXFLASH_PATH, "flash", "--com", cradle.SlavePath(), "--baud", std::to_string(baud), "--target",
                         "cradle", "--firmware", "app", imagePath});
    const int status = flash.Wait(1800000);
    job.wallSeconds = Seconds(CLOCK_MONOTONIC) - wall0;
    cradle.Stop();
    const vx::sim::JobRecord record = cradle.Model().LastJob();
    if (status != 0 || !record.complete || record.image != vxtest::AsSent(image)) {
        std::fprintf(stderr, "the job at %d baud failed (exit %d):\n%s%s\n", baud, status, flash.Out().c_str(),
                     flash.Err().c_str());
        return false;
    }
    job.blocks = (size + 255) / 256;
    job.flasherCpu = flash.CpuSeconds();
    job.framesSeconds = static_cast<double>(record.completedAtUs - record.firstFrameAtUs) / 1e6;
    job.rejected = record.framesRejected;
    return true;
}

}  // namespace vxbench
