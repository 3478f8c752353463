// Flashes images into the simulated cradle (vxsim) over a pseudo-terminal at
// 460800 baud and measures, against targets:
//
//   - vxflash's CPU time per 256-byte block (median of the runs, the fixed
//     cost of a job taken off: measured on a 1 KiB job);
//   - vxflash + vxsim time per block, as a ratio to a minimal ping-pong of the
//     same 258-byte frames and 1-byte replies between two processes over a
//     pseudo-terminal, run right after each job's transfer;
//   - vxsim's peak memory for a 1 KiB and a large (64 MiB) image;
//   - how closely vxsim keeps a reply delay of 1 ms.
//
//   vx_bench_flash [--runs N] [--size BYTES] [--big BYTES]   (--big 0: skip)
//
// Run it on a Release build on a quiet machine; it takes a minute or two
// (every job has seconds of fixed waits in its dialogue).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "com_harness.h"
#include "ping_pong.h"

namespace {

constexpr int kBaud = 460800;
using vxbench::PingPong;
using vxbench::RunPingPong;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// --- vxflash and vxsim ----------------------------------------------------------

struct FlashRun {
    size_t blocks = 0;
    double flasherCpu = 0;  // seconds
    double simCpu = 0;      // seconds
    double transfer = 0;    // seconds from the size taken to the last block, as vxsim saw it
    long simMaxRssKiB = 0;
};

// Peak resident memory of a running process (VmHWM), in KiB; -1 if unknown.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool RunFlash(size_t size, FlashRun& run, const char* replyDelayMs = "0") {
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(size, 3);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string received = dir.Path("received.bin");

    vxtest::Child sim({VXSIM_PATH, "--image-out", received, "--verify-delay", "0", "--reply-delay", replyDelayMs,
                       "--ready-delay", "0"});
    const std::string port = sim.ReadLine(5000);
    if (port.empty()) {
        std::fprintf(stderr, "vxsim did not start: %s\n", sim.Err().c_str());
        return false;
    }
    vxtest::Child flash({VXFLASH_PATH, "flash", "--com", port, "--baud", std::to_string(kBaud), "--target", "cradle",
                         "--firmware", "app", imagePath});
    const int status = flash.Wait(900000);
    // Its peak before it goes: resource use after the exit would also count
    // the memory of this program, which it shared until its exec.
    run.simMaxRssKiB = PeakKiB(sim.Pid());
    sim.Signal(SIGTERM);
    const int simStatus = sim.Wait(15000);
    if (status != 0 || simStatus != 0) {
        std::fprintf(stderr, "vxflash (%d) or vxsim (%d) failed:\n%s%s%s\n", status, simStatus, flash.Out().c_str(),
                     flash.Err().c_str(), sim.Err().c_str());
        return false;
    }
    std::ifstream in(received, std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (got != vxtest::AsSent(image)) {
        std::fprintf(stderr, "the device does not hold the image\n");
        return false;
    }
    const size_t at = sim.Err().find("transfer ");
    if (at == std::string::npos) {
        std::fprintf(stderr, "vxsim did not report the transfer time: %s\n", sim.Err().c_str());
        return false;
    }
    run.blocks = (size + 255) / 256;
    run.transfer = std::strtod(sim.Err().c_str() + at + 9, nullptr);
    run.flasherCpu = flash.CpuSeconds();
    run.simCpu = sim.CpuSeconds();
    return true;
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    size_t size = 4u << 20;
    size_t big = 64u << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 0);
        if (flag == "--runs" && v > 0 && v < 100) {
            runs = static_cast<int>(v);
        } else if (flag == "--size" && v >= 1024 && v <= 0x7FFFFF00ull) {
            size = static_cast<size_t>(v);
        } else if (flag == "--big" && v <= 0x7FFFFF00ull) {
            big = static_cast<size_t>(v);
        } else {
            std::fprintf(stderr, "usage: vx_bench_flash [--runs 1..99] [--size BYTES] [--big BYTES|0]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    std::printf("vxflash + vxsim over a pseudo-terminal at %d baud; %d runs of %zu bytes (%zu blocks)\n\n", kBaud, runs,
                size, (size + 255) / 256);

    // A 1 KiB job: the fixed cost of a job, and vxsim's memory for a small image.
    FlashRun small;
    if (!RunFlash(1024, small)) return 1;

    std::vector<double> floorUs, floorCpuUs, pairUs, ratio, flasherCpuUs, simCpuUs;
    for (int r = 0; r < runs; ++r) {
        // The floor right after the job, within milliseconds of its
        // transfer, so that both meet about the same load.
        FlashRun run;
        if (!RunFlash(size, run)) return 1;
        PingPong pp;
        if (!RunPingPong((size + 255) / 256, pp)) {
            std::fprintf(stderr, "the ping-pong failed\n");
            return 1;
        }
        const double n = static_cast<double>(run.blocks);
        const double perBlock = run.transfer / n * 1e6;
        floorUs.push_back(pp.wallPerBlockUs);
        floorCpuUs.push_back(pp.hostCpuPerBlockUs);
        pairUs.push_back(perBlock);
        ratio.push_back(perBlock / pp.wallPerBlockUs);
        flasherCpuUs.push_back((run.flasherCpu - small.flasherCpu) / (n - 4) * 1e6);
        simCpuUs.push_back((run.simCpu - small.simCpu) / (n - 4) * 1e6);
        std::printf(
            "run %d: floor %6.1f us/block | vxflash+vxsim %6.1f us/block (%.2f x) | CPU per block: "
            "vxflash %5.1f us, vxsim %5.1f us\n",
            r + 1, pp.wallPerBlockUs, perBlock, perBlock / pp.wallPerBlockUs, flasherCpuUs.back(), simCpuUs.back());
        std::fflush(stdout);
    }

    const double cpu = Median(flasherCpuUs);
    const double ratioMedian = Median(ratio);
    // The best run of each against the other: what is left when the load
    // of the machine is at its lowest for both.
    const double bestRatio =
        *std::min_element(pairUs.begin(), pairUs.end()) / *std::min_element(floorUs.begin(), floorUs.end());
    std::printf("\nbest runs: floor %.1f us, vxflash + vxsim %.1f us per block = %.2f x; vxflash CPU %.1f us\n",
                *std::min_element(floorUs.begin(), floorUs.end()), *std::min_element(pairUs.begin(), pairUs.end()),
                bestRatio, *std::min_element(flasherCpuUs.begin(), flasherCpuUs.end()));
    std::printf("\nmedians over %d runs\n", runs);
    std::printf("  ping-pong floor          %6.1f us per block (its host: %.1f us CPU per block)\n", Median(floorUs),
                Median(floorCpuUs));
    std::printf("  vxflash + vxsim          %6.1f us per block = %.2f x the floor  (target <= 2 x: %s)\n",
                Median(pairUs), ratioMedian, Verdict(ratioMedian <= 2.0));
    std::printf("  vxflash CPU              %6.1f us per block  (target <= 15 us: %s; fixed cost of a job %.1f ms)\n",
                cpu, Verdict(cpu <= 15.0), small.flasherCpu * 1e3);
    // On a loaded or virtual machine every wake-up costs more, the floor's
    // too: this ratio says how close the flasher is to what a line costs.
    std::printf("                           = %.2f x the CPU of the ping-pong's host per block\n",
                cpu / Median(floorCpuUs));
    std::printf("  vxsim CPU                %6.1f us per block\n", Median(simCpuUs));

    {
        // vxsim waits to the microsecond: a 1 ms reply delay adds 1 ms to a
        // block, measured against the same job without it right after.
        FlashRun delayed, plain;
        const size_t n = 1024;
        if (!RunFlash(n * 256, delayed, "1") || !RunFlash(n * 256, plain)) return 1;
        const double with = delayed.transfer / static_cast<double>(delayed.blocks) * 1e6;
        const double without = plain.transfer / static_cast<double>(plain.blocks) * 1e6;
        std::printf(
            "\nvxsim --reply-delay 1: %.1f us per block, without it %.1f us: the delay costs %.1f us "
            "(target about 1000)\n",
            with, without, with - without);
    }

    std::printf("\nvxsim peak memory (resident)\n");
    std::printf("  %10zu bytes image   %6ld KiB\n", static_cast<size_t>(1024), small.simMaxRssKiB);
    if (big > 0) {
        FlashRun large;
        if (!RunFlash(big, large)) return 1;
        std::printf("  %10zu bytes image   %6ld KiB\n", big, large.simMaxRssKiB);
        // Flat: within 1 MiB of the small image's, whatever the image.
        const long growth = large.simMaxRssKiB - small.simMaxRssKiB;
        std::printf("  growth %ld KiB for %zu more bytes  (target flat, under 1024 KiB: %s)\n", growth, big - 1024,
                    Verdict(growth < 1024));
        std::printf("  transfer of the large image: %.2f s, %.1f us per block\n", large.transfer,
                    large.transfer / static_cast<double>(large.blocks) * 1e6);
    }
    return 0;
}
