// A serial job on a paced line: vxflash flashes the simulated cradle (paced,
// as `vxsim --pace`: every byte takes its time on the wire at the line's
// speed) and this measures, at 115200 and 460800 baud, in several runs:
//
//   - transfer efficiency: the ideal wire time of the frames and their
//     acknowledgements at the line speed / the measured transfer time, from
//     the end of the first frame to the end of the last one (the device
//     answers at once: no reply delay);
//   - the same for the host of a minimal ping-pong of the same frames on a
//     pseudo-terminal, paced the same way, run right after the job: the
//     floor that the machine's wake-ups leave;
//   - vxflash's CPU per 256-byte block (the fixed cost of a job taken off:
//     a 1 KiB job at the same speed), against the CPU per block of the
//     ping-pong's host.
//
// Each run's figures, then the median and the spread (lowest to highest) of
// the runs; the verdicts are on the medians.
//
//   vx_bench_line [--size BYTES] [--runs N]     (default 1 MiB, 5 runs)
//
// Targets: >= 99 % of the wire's limit at 115200, >= 97 % at 460800, and
// within 1 % of the ping-pong's efficiency; host CPU per block <= 1.3 x the
// ping-pong host's.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "paced_job.h"

namespace {

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    Spread s;
    s.low = v.front();
    s.high = v.back();
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    size_t size = 1u << 20;
    int runs = 5;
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
    std::printf("vxflash on a paced line (the simulated cradle, answering at once), %zu bytes (%zu blocks), %d runs\n",
                size, (size + 255) / 256, runs);
    bool allMet = true;
    for (int baud : {115200, 460800}) {
        const double byteS = 10.0 / baud;
        std::vector<double> efficiencies, floors, ratios, cpus, ppCpus;
        std::printf("\n%d baud      efficiency  ping-pong   CPU/block  ping-pong   ratio   job\n", baud);
        for (int r = 0; r < runs; ++r) {
            vxbench::Job small, big;
            if (!vxbench::RunJob(1024, baud, small) || !vxbench::RunJob(size, baud, big)) return 1;
            vxbench::PingPong pp;
            if (!vxbench::RunPingPong(std::min<size_t>(big.blocks, 1024), pp, baud)) {
                std::fprintf(stderr, "the ping-pong failed\n");
                return 1;
            }
            // From the end of the first frame to the end of the last, the
            // wire carries blocks - 1 acknowledgements and frames.
            const double ideal = static_cast<double>(big.blocks - 1) * (258 + 1) * byteS;
            const double efficiency = ideal / big.framesSeconds;
            const double floorEfficiency = (258 + 1) * byteS * 1e6 / pp.wallPerBlockUs;
            const double cpuPerBlockUs =
                (big.flasherCpu - small.flasherCpu) / static_cast<double>(big.blocks - small.blocks) * 1e6;
            const double cpuRatio = cpuPerBlockUs / pp.hostCpuPerBlockUs;
            efficiencies.push_back(efficiency);
            floors.push_back(floorEfficiency);
            ratios.push_back(cpuRatio);
            cpus.push_back(cpuPerBlockUs);
            ppCpus.push_back(pp.hostCpuPerBlockUs);
            std::printf("  run %-2d       %6.2f %%    %6.2f %%   %6.2f us   %6.2f us   %.2f x  %.2f s%s\n", r + 1,
                        efficiency * 100, floorEfficiency * 100, cpuPerBlockUs, pp.hostCpuPerBlockUs, cpuRatio,
                        big.wallSeconds, big.rejected ? " (frames rejected)" : "");
            std::fflush(stdout);
        }
        const Spread e = SpreadOf(efficiencies), f = SpreadOf(floors), q = SpreadOf(ratios), c = SpreadOf(cpus),
                     pc = SpreadOf(ppCpus);
        std::printf("  median       %6.2f %%    %6.2f %%   %6.2f us   %6.2f us   %.2f x\n", e.median * 100,
                    f.median * 100, c.median, pc.median, q.median);
        std::printf("  spread   %6.2f-%.2f %% %6.2f-%.2f %% %6.2f-%.2f %6.2f-%.2f %.2f-%.2f\n", e.low * 100,
                    e.high * 100, f.low * 100, f.high * 100, c.low, c.high, pc.low, pc.high, q.low, q.high);
        const double target = baud == 115200 ? 0.99 : 0.97;
        const bool wireMet = e.median >= target;
        const bool floorMet = e.median >= f.median * 0.99;
        const bool cpuMet = q.median <= 1.3;
        allMet = allMet && wireMet && floorMet && cpuMet;
        std::printf(
            "  efficiency against the wire %.2f %% (target >= %.0f %%: %s); against the ping-pong %.2f %% of "
            "its %.2f %% (target >= 99 %%: %s)\n",
            e.median * 100, target * 100, Verdict(wireMet), e.median / f.median * 100, f.median * 100,
            Verdict(floorMet));
        std::printf("  CPU per block %.2f x the ping-pong's (target <= 1.3 x: %s)\n", q.median, Verdict(cpuMet));
        std::fflush(stdout);
    }
    return allMet ? 0 : 3;
}
