// A serial job through a USB serial adapter: vxflash flashes the simulated
// cradle on a paced line (as `vxsim --pace --adapter-latency MS`), with the
// adapter's latency timer at 16 ms (an FTDI adapter as it comes) and at 1 ms
// (the same adapter once its driver was asked for low latency, as vxflash
// asks on Linux), at 115200 and 460800 baud, side by side in one run.
//
// Transfer efficiency against the wire: the wire time of the frames / the
// measured transfer time, from the end of the first frame to the end of the
// last one (the device answers at once). Every frame waits for its one-byte
// acknowledgement, which waits in the adapter for the timer, so the ideal is
// frame time / (frame time + timer + acknowledgement).
//
//   vx_bench_adapter [--size BYTES]     (default 1 MiB; some six minutes)
//
// Targets: with 16 ms near the ideal (26 % at 460800 baud); with 1 ms
// >= 80 % at 460800 and >= 90 % at 115200.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "paced_job.h"

int main(int argc, char** argv) {
    size_t size = 1u << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 0);
        if (flag == "--size" && v >= 4096 && v <= (64u << 20)) {
            size = static_cast<size_t>(v);
        } else {
            std::fprintf(stderr, "usage: vx_bench_adapter [--size BYTES]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::printf("vxflash through a simulated USB serial adapter on a paced line, %zu bytes (%zu blocks)\n", size,
                (size + 255) / 256);
    std::printf("\n  baud     timer   efficiency   ideal    of the ideal   job       target\n");
    bool allMet = true;
    for (int baud : {115200, 460800}) {
        for (uint32_t timerMs : {16u, 1u}) {
            vxbench::Job job;
            if (!vxbench::RunJob(size, baud, job, timerMs)) return 1;
            const double frameS = 258 * 10.0 / baud, ackS = 10.0 / baud;
            const double efficiency = static_cast<double>(job.blocks - 1) * frameS / job.framesSeconds;
            const double ideal = frameS / (frameS + timerMs / 1000.0 + ackS);
            std::string target = "-";
            if (timerMs == 1) {
                const double floor = baud == 115200 ? 0.90 : 0.80;
                const bool met = efficiency >= floor;
                allMet = allMet && met;
                char text[64];
                std::snprintf(text, sizeof text, ">= %.0f %%: %s", floor * 100, met ? "met" : "MISSED");
                target = text;
            } else {
                char text[64];
                std::snprintf(text, sizeof text, "near the ideal");
                target = text;
            }
            std::printf("  %-7d  %2u ms    %6.2f %%    %6.2f %%    %6.2f %%    %7.2f s  %s%s\n", baud, timerMs,
                        efficiency * 100, ideal * 100, efficiency / ideal * 100, job.wallSeconds, target.c_str(),
                        job.rejected ? " (frames rejected)" : "");
            std::fflush(stdout);
        }
    }
    return allMet ? 0 : 3;
}
