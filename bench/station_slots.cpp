// The station's cost and its parallelism.
//
// Memory: a station on the virtual clock flashing 1000 units one after
// another in 4 slots (simulated cradles, the handheld unit's job started by
// Enter), writing each unit's CSV row and JSON line to disk: the peak
// resident set and the open file descriptors after 10, 100 and 1000 units.
// Neither may grow with the units.
//
// Throughput: N = 1, 4 and 8 slots of simulated cradles in real time (the
// cradle of `vxflash demo --usb`, one per slot), each unit started as soon as
// its slot is idle: units per hour against N times the rate of one slot.
//
//   vx_bench_station [UNITS_PER_SLOT] [IMAGE_BYTES]
//
// Target: 8 slots >= 0.9 x 8 x one slot.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "log_file.h"
#include "sim/realtime_hid.h"
#include "station.h"
#include "station_bus.h"
#include "transport/device_manager.h"
#include "unit_record.h"
#include "usb_harness.h"

namespace {

// Enter is pressed whenever the station looks.
class AlwaysEnter final : public vx::cli::IEnterSource {
public:
    int TakePresses() override { return 1; }
};

long PeakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the listing's own
}

std::shared_ptr<vx::LoadedImage> Image(size_t size) {
    auto image = std::make_shared<vx::LoadedImage>();
    image->path = "bench.bin";
    image->bytes = vxtest::RandomImage(size);
    image->sha256 = vx::Sha256::Of(image->bytes.data(), image->bytes.size());
    return image;
}

void Memory(size_t imageBytes) {
    vx::virt::VirtualPlatform platform;
    platform.SetFairTime(true);
    platform.JoinTime();
    platform.SetDeviceChangeSink([](const vx::DeviceChange& c) {
        GetDeviceManager().OnDeviceChange(c.arrived ? vx::kDeviceArrival : vx::kDeviceRemoveComplete,
                                          vx::kDeviceTypeInterface, c.path);
    });
    vx::cli::StationSettings s;
    for (int i = 0; i < 4; ++i) {
        const std::string path = "bench-hid#vid_8865&pid_8856#" + std::to_string(i) + "#{hid}";
        vx::sim::HidSimOptions o = vxtest::CradleFor(vxtest::kHhu, 65);
        o.recordReports = false;
        o.keepImages = false;
        o.finalDelayMs = 50;
        platform.AddDevice(path, std::make_shared<vx::sim::HidCradleModel>(o),
                           vx::sim::HidCradleDeviceOptions(o, "/dev/hidraw" + std::to_string(40 + i)));
        s.slots.push_back({vx::LinkKind::Usb, path});
    }
    s.object = vxtest::kHhu;
    s.image = Image(imageBytes);
    s.imageName = "bench.bin";
    s.count = 1000;
    s.pollMs = 20;
    const std::string dir = "/tmp/vx_bench_station." + std::to_string(getpid());
    std::system(("mkdir -p " + dir).c_str());
    vx::cli::CsvReport report;
    vx::cli::LogFile log;
    std::string error;
    if (!report.Open(dir + "/units.csv", error) || !log.Open(dir + "/units.log", error)) {
        std::fprintf(stderr, "cannot open the records: %s\n", error.c_str());
        return;
    }
    vx::cli::StationOutput out;
    int ended = 0;
    out.unitEnded = [&](const vx::cli::UnitRecord& r) {
        report.Append(r);
        log.Write(vx::cli::JsonUnit(r));
        log.Sync();
        ++ended;
        if (ended == 10 || ended == 100 || ended == 1000) {
            std::printf("after %4d units: peak RSS %ld KiB, open fds %d\n", ended, PeakRssKiB(), OpenFds());
            std::fflush(stdout);
        }
    };
    AlwaysEnter enter;
    vx::cli::Station station(
        s, platform, &enter, [] { return 0; }, out);
    const int status = station.Run();
    std::printf("memory run: exit %d, passed %d, failed %d\n", status, station.GetTally().passed,
                station.GetTally().failed);
    platform.SetDeviceChangeSink(nullptr);
    platform.LeaveTime();
    std::system(("rm -rf " + dir).c_str());
}

// Units per hour with `slots` real-time simulated cradles.
double Throughput(int slots, int unitsPerSlot, size_t imageBytes) {
    std::vector<std::unique_ptr<vx::sim::RealTimeHidPlatform>> bus;
    vx::IPlatform* base = &vx::SystemPlatform();
    vx::cli::StationSettings s;
    for (int i = 0; i < slots; ++i) {
        const auto o = vx::sim::QuickHidCradle(vx::sim::HidJob::Hhu, 200);
        const std::string path =
            "sim-hid#vid_8865&pid_8856#bench&000" + std::to_string(i) + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        bus.push_back(std::make_unique<vx::sim::RealTimeHidPlatform>(
            *base, std::make_shared<vx::sim::HidCradleModel>(o), vx::sim::HidCradleDeviceOptions(o), path));
        base = bus.back().get();
        s.slots.push_back({vx::LinkKind::Usb, path});
    }
    ListedCradles listed(*base);
    base = &listed;
    CZRDeviceManager& manager = GetDeviceManager();
    manager.Stop();
    manager.SetPlatform(base);
    manager.Start(nullptr);
    s.object = vxtest::kHhu;
    s.image = Image(imageBytes);
    s.imageName = "bench.bin";
    s.count = slots * unitsPerSlot;
    s.pollMs = 10;
    AlwaysEnter enter;
    int failed = 0;
    vx::cli::StationOutput out;
    out.unitEnded = [&](const vx::cli::UnitRecord& r) { failed += !r.passed; };
    vx::cli::Station station(
        s, *base, &enter, [] { return 0; }, out);
    const auto start = std::chrono::steady_clock::now();
    station.Run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    manager.Stop();
    manager.SetPlatform(nullptr);
    const int units = station.GetTally().passed + station.GetTally().failed;
    const double perHour = units * 3600.0 / seconds;
    std::printf("%d slot(s): %d units (%d failed) in %.2f s: %.0f units per hour\n", slots, units, failed, seconds,
                perHour);
    std::fflush(stdout);
    return perHour;
}

}  // namespace

int main(int argc, char** argv) {
    const int unitsPerSlot = argc > 1 ? std::atoi(argv[1]) : 6;
    const size_t imageBytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 16384;
    Memory(4096);
    const double one = Throughput(1, unitsPerSlot, imageBytes);
    for (int n : {4, 8}) {
        const double rate = Throughput(n, unitsPerSlot, imageBytes);
        std::printf("  %d slots: %.2f x %d x one slot (target >= 0.90)\n", n, rate / (n * one), n);
    }
    return 0;
}
