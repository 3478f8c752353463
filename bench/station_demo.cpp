// vx_station_demo: `vxflash station` in a terminal against simulated USB
// cradles in real time (the cradle of `vxflash demo --usb`, one per slot),
// for a look at the live tally, the prompts and the summary. The handheld
// unit's job starts on Enter; the last cradle refuses the transfer.
//
//   vx_station_demo [CRADLES] [UNITS] [IMAGE_BYTES]
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "sim/hid_cradle_faults.h"
#include "sim/realtime_hid.h"
#include "station_bus.h"
#include "transport/device_manager.h"

// Each simulated cradle is a platform wrapped around the one before it, and the last wrapper is
// handed to the device manager and to the command line alike, so both see the same cradles.
int main(int argc, char** argv) {
    const int cradles = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string units = argc > 2 ? argv[2] : "5";
    const size_t imageBytes = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 65536;
    const std::string image = "/tmp/vx_station_demo." + std::to_string(getpid()) + ".bin";
    {
        // The enclosing block closes the stream, so the whole image is on disk before the station
        // opens it. The bytes run 7, 138, 13 and so on, and repeat after 256, since 131 is odd.
        std::ofstream out(image, std::ios::binary);
        for (size_t i = 0; i < imageBytes; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xff));
    }
    vx::InstallInterruptHandler();
    std::vector<std::unique_ptr<vx::sim::RealTimeHidPlatform>> bus;
    vx::IPlatform* base = &vx::SystemPlatform();
    std::vector<std::string> args = {"vxflash", "station", "--usb"};
    for (int i = 0; i < cradles; ++i) {
        auto o = vx::sim::QuickHidCradle(vx::sim::HidJob::Hhu, 400);
        o.replyDelayMs = 3;
        // With the default of 5 this is slot 5. With a single cradle, that one is also the last
        // and refuses.
        if (i == cradles - 1) {
            std::string error;
            vx::sim::ParseHidFault("reply:begin=8", o, error);
        }
        const std::string path =
            "sim-hid#vid_8865&pid_8856#slot" + std::to_string(i + 1) + "&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        // The vector holds pointers, so its growth doesn't move a platform that the next one
        // refers to.
        bus.push_back(std::make_unique<vx::sim::RealTimeHidPlatform>(
            *base, std::make_shared<vx::sim::HidCradleModel>(o), vx::sim::HidCradleDeviceOptions(o), path));
        base = bus.back().get();
        args.insert(args.end(), {"--device", path});
    }
    args.insert(args.end(), {"--count", units, "--report", "/tmp/vx_station_demo.csv", image});
    ListedCradles listed(*base);
    base = &listed;
    CZRDeviceManager& manager = GetDeviceManager();
    manager.SetPlatform(base);
    manager.Start(nullptr);
    vx::cli::Io io;
    io.out = [](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
    };
    io.err = [](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
    };
    // The live display depends on stderr alone, so it stays on when stdout is redirected.
    io.progress = isatty(STDERR_FILENO) != 0;
    io.cursor = io.progress;
    io.columns = [] {
        winsize ws{};
        // Asked anew at each call, so a resized terminal is noticed. A failed query or a width of
        // 0 gives 80.
        return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? static_cast<int>(ws.ws_col) : 80;
    };
    io.interrupted = [] { return vx::InterruptRequested(); };
    const int status = vx::cli::Run(args, *base, io);
    // The manager stops and lets go of the platform before the cradles behind it are destroyed.
    manager.Stop();
    manager.SetPlatform(nullptr);
    bus.clear();
    std::remove(image.c_str());
    std::fprintf(stderr, "exit status %d\n", status);
    return status;
}
