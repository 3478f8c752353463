// A serial job on a paced line: vxflash flashes the simulated cradle (paced,
// as `vxsim --pace`: every byte takes its time on the wire at the line's
// speed) and this measures, side by side in one run, at 115200 and 460800
// baud:
//
//   - transfer efficiency: the ideal wire time of the frames and their
//     acknowledgements at the line speed / the measured transfer time, from
//     the end of the first frame to the end of the last one (the device
//     answers at once: no reply delay);
//   - vxflash's CPU per 256-byte block (the fixed cost of a job taken off:
//     a 1 KiB job at the same speed), against the CPU per block of the host
//     of a minimal ping-pong of the same frames on a pseudo-terminal, paced
//     the same way, run right after the job.
//
//   vx_bench_line [--size BYTES] [--runs N]     (default 1 MiB, 1 run)
//
// Targets: >= 99 % of the wire's limit at 115200, >= 97 % at 460800; host
// CPU per block <= 1.3 x the ping-pong host's.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "com_harness.h"
#include "ping_pong.h"
#include "sim/pty_cradle.h"

namespace {

struct Job {
    size_t blocks = 0;
    double flasherCpu = 0;  // seconds
    double wallSeconds = 0;
    double framesSeconds = 0;  // end of the first frame to the end of the last
    int rejected = 0;
};

bool RunJob(size_t size, int baud, Job& job) {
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
    std::string error;
    if (!cradle.Start(&error)) {
        std::fprintf(stderr, "the paced cradle did not start: %s\n", error.c_str());
        return false;
    }
    const double wall0 = vxbench::Seconds(CLOCK_MONOTONIC);
    vxtest::Child flash({VXFLASH_PATH, "flash", "--com", cradle.SlavePath(), "--baud", std::to_string(baud), "--target",
                         "cradle", "--firmware", "app", imagePath});
    const int status = flash.Wait(1800000);
    job.wallSeconds = vxbench::Seconds(CLOCK_MONOTONIC) - wall0;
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

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = 1u << 20;
    int runs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 0);
        if (flag == "--size" && v >= 4096 && v <= (256u << 20)) {
            size = static_cast<size_t>(v);
        } else if (flag == "--runs" && v >= 1 && v <= 20) {
            runs = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "usage: vx_bench_line [--size BYTES] [--runs 1..20]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("vxflash on a paced line (the simulated cradle, answering at once), %zu bytes (%zu blocks)\n", size,
                (size + 255) / 256);
    bool allMet = true;
    for (int baud : {115200, 460800}) {
        const double byteS = 10.0 / baud;
        for (int r = 0; r < runs; ++r) {
            Job small, big;
            if (!RunJob(1024, baud, small) || !RunJob(size, baud, big)) return 1;
            vxbench::PingPong pp;
            if (!vxbench::RunPingPong(std::min<size_t>(big.blocks, 1024), pp, baud)) {
                std::fprintf(stderr, "the ping-pong failed\n");
                return 1;
            }
            // From the end of the first frame to the end of the last, the
            // wire carries blocks - 1 acknowledgements and frames.
            const double ideal = static_cast<double>(big.blocks - 1) * (258 + 1) * byteS;
            const double efficiency = ideal / big.framesSeconds;
            const double cpuPerBlockUs =
                (big.flasherCpu - small.flasherCpu) / static_cast<double>(big.blocks - small.blocks) * 1e6;
            const double cpuRatio = cpuPerBlockUs / pp.hostCpuPerBlockUs;
            const double target = baud == 115200 ? 0.99 : 0.97;
            const double floorEfficiency = (258 + 1) * byteS * 1e6 / pp.wallPerBlockUs;
            allMet = allMet && efficiency >= target && cpuRatio <= 1.3;
            std::printf("\n%d baud, run %d: job %.2f s (a 1 KiB job %.2f s), %d frames rejected\n", baud, r + 1,
                        big.wallSeconds, small.wallSeconds, big.rejected);
            std::printf(
                "  transfer efficiency   %6.2f %% of the wire's limit (%.3f s ideal / %.3f s)  (target >= %.0f %%: "
                "%s)\n",
                efficiency * 100, ideal, big.framesSeconds, target * 100, Verdict(efficiency >= target));
            std::printf(
                "  per block             %8.1f us (the wire: %.1f us); ping-pong on the same pacing %.1f us (%.2f "
                "%%)\n",
                big.framesSeconds / static_cast<double>(big.blocks - 1) * 1e6, (258 + 1) * byteS * 1e6,
                pp.wallPerBlockUs, floorEfficiency * 100);
            std::printf(
                "  vxflash CPU per block %8.2f us; the ping-pong's host %.2f us = %.2f x  (target <= 1.3 x: %s)\n",
                cpuPerBlockUs, pp.hostCpuPerBlockUs, cpuRatio, Verdict(cpuRatio <= 1.3));
            std::fflush(stdout);
        }
    }
    return allMet ? 0 : 3;
}
