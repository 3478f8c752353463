// Flashes a 4 MiB image into the simulated handheld unit over a
// pseudo-terminal at 460800 baud and reports the flasher's CPU time per
// 256-byte block and the wall time against the time the same bytes need on
// a real line at that speed.
//
//   vx_bench_flash [SIZE_BYTES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "child_process.h"
#include "com_harness.h"

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : (4u << 20);
    const int baud = 460800;
    vxtest::TempDir dir;
    const auto image = vxtest::RandomImage(size, 3);
    const std::string imagePath = dir.Write("image.bin", image);
    const std::string received = dir.Path("received.bin");

    vxtest::Child sim({VXSIM_PATH, "--once", "--image-out", received, "--verify-delay", "0", "--reply-delay", "0"});
    const std::string port = sim.ReadLine(5000);
    if (port.empty()) {
        std::fprintf(stderr, "vxsim did not start: %s\n", sim.Err().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    vxtest::Child flash({VXFLASH_PATH, "flash", "--com", port, "--baud", std::to_string(baud), imagePath});
    const int status = flash.Wait(600000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sim.Wait(10000);
    if (status != 0) {
        std::fprintf(stderr, "vxflash failed (%d):\n%s%s\n", status, flash.Out().c_str(), flash.Err().c_str());
        return 1;
    }
    std::ifstream in(received, std::ios::binary);
    const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (got != vxtest::AsSent(image)) {
        std::fprintf(stderr, "the device does not hold the image\n");
        return 1;
    }

    const double blocks = static_cast<double>((size + 255) / 256);
    const double cpu = flash.CpuSeconds();
    // On the line per block: the 258-byte frame out and the 1-byte reply,
    // 10 bit times a byte.
    const double lineBlock = 259.0 * 10.0 / baud;
    const double lineTotal = lineBlock * blocks;
    // The dialogue's fixed waits, which no line speed shortens: 20 + 60 ms
    // around the first switch, 500 ms and a 6 s read for the version, three
    // 30 ms handshake pauses, 60 ms at the second switch, the 4.2 s read of
    // the unit's version, 10 ms before the size reply.
    const double fixedWaits = 0.020 + 0.060 + 0.500 + 6.0 + 0.090 + 0.060 + 4.2 + 0.010;
    std::printf("image                 %zu bytes, %.0f blocks, %d baud\n", size, blocks, baud);
    std::printf("flasher CPU           %.3f s, %.2f us per block (target < 20 us)\n", cpu, cpu / blocks * 1e6);
    std::printf("  in the program      %.3f s, %.2f us per block\n", flash.UserSeconds(),
                flash.UserSeconds() / blocks * 1e6);
    std::printf("  in the kernel       %.3f s, %.2f us per block (writes, reads, sleeping until the reply)\n",
                flash.SystemSeconds(), flash.SystemSeconds() / blocks * 1e6);
    std::printf("host share of line    %.3f %% (CPU per block / line time per block %.3f ms)\n",
                100.0 * (cpu / blocks) / lineBlock, lineBlock * 1e3);
    std::printf("wall time             %.2f s over the pseudo-terminal (no line delay)\n", wall);
    std::printf("line-time bound       %.2f s for the blocks at %d baud, + %.2f s fixed dialogue waits\n", lineTotal,
                baud, fixedWaits);
    std::printf("transfer on the pty   %.2f s = %.1f %% of the line-time bound\n", wall - fixedWaits,
                100.0 * (wall - fixedWaits) / lineTotal);
    return 0;
}
