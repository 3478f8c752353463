// vxflash for people and scripts: several devices at once, JSON lines, the
// bundle round trip, list, version. In-process on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "com_harness.h"
#include "flash_command.h"
#include "sim/hid_cradle_faults.h"
#include "sim/hid_cradle_model.h"

using namespace vxtest;

namespace {

constexpr char kSecondPortName[] = "ttyVX1";
constexpr char kSecondPortPath[] = "/dev/ttyVX1";

struct Result {
    int status = -1;
    std::string out, err;
};

class CliJobsTest : public testing::Test {
protected:
    void SetUp() override { setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1); }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    std::shared_ptr<vx::sim::CradleModel> AddCradle(const char* path, vx::sim::SimOptions options = {}) {
        auto cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.AddDevice(path, cradle);
        return cradle;
    }

    Result Run(
        std::vector<std::string> args, std::function<bool()> interrupted = [] { return false; }) {
        Result r;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { r.out += s; };
        io.err = [&](const std::string& s) { r.err += s; };
        io.interrupted = std::move(interrupted);
        args.insert(args.begin(), "vxflash");
        r.status = vx::cli::Run(args, platform, io);
        return r;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
};

TEST_F(CliJobsTest, SeveralPortsInParallelOneFailing) {
    auto good = AddCradle(kPortPath);
    auto bad = AddCradle(kSecondPortPath, WithFaults({"reply:handshake2=2"}));
    const auto image = RandomImage(2000);
    const auto r = Run({"flash", "--com", kPortName, "--com", kSecondPortName, "--target", "cradle",
                        dir.Write("i.bin", image)});
    EXPECT_EQ(r.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(good->LastJob().image, AsSent(image));
    EXPECT_FALSE(bad->LastJob().complete);
    // Every text names its device; the table sums up.
    EXPECT_NE(r.out.find("ttyVX0: Update success.\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ttyVX1: Error4:handshake failed!\r\n"), std::string::npos) << r.out;
    std::istringstream table(r.out.substr(r.out.find("DEVICE")));
    std::string header, first, second;
    std::getline(table, header);
    std::getline(table, first);
    std::getline(table, second);
    EXPECT_EQ(first.rfind("ttyVX0  success", 0), 0u) << first;
    EXPECT_EQ(second.rfind("ttyVX1  failed", 0), 0u) << second;
    EXPECT_NE(second.find("the cradle refused the handshake"), std::string::npos) << second;
    EXPECT_EQ(r.err, "vxflash: ttyVX1: the job failed: the cradle refused the handshake\n");

    // Both succeed: 0. One cannot start: the others still run; not 0.
    const auto both = Run({"flash", "--com", kPortName, "--com", kPortName, dir.Write("j.bin", image)});
    EXPECT_EQ(both.status, vx::cli::kExitUsage);  // the same port twice
    platform.RemoveDevice(kSecondPortPath);
    AddCradle(kSecondPortPath);
    EXPECT_EQ(Run({"flash", "--com", kPortName, "--com", kSecondPortName, dir.Write("k.bin", image)}).status,
              vx::cli::kExitSuccess);
    const auto missing = Run({"flash", "--com", kPortName, "--com", "ttyNONE", dir.Write("l.bin", image)});
    EXPECT_EQ(missing.status, vx::cli::kExitJobFailed);
    EXPECT_NE(missing.err.find("vxflash: /dev/ttyNONE: no such device\n"), std::string::npos) << missing.err;
    EXPECT_NE(missing.out.find("ttyNONE  not started"), std::string::npos) << missing.out;

    // Each column of the table begins where its heading does.
    std::istringstream rows(missing.out.substr(missing.out.find("DEVICE")));
    std::string heading;
    std::getline(rows, heading);
    const size_t result = heading.find("RESULT"), time = heading.find("TIME"), detail = heading.find("DETAIL");
    int n = 0;
    for (std::string row; std::getline(rows, row) && !row.empty(); ++n) {
        SCOPED_TRACE(row);
        ASSERT_GT(row.size(), time);
        EXPECT_EQ(row[result - 1], ' ');
        EXPECT_NE(row[result], ' ');
        EXPECT_EQ(row[time - 1], ' ');
        EXPECT_NE(row[time], ' ');
        EXPECT_EQ(row.substr(time, detail - time).find_first_not_of(" -.0123456789s"), std::string::npos);
    }
    EXPECT_EQ(n, 2);
}

TEST_F(CliJobsTest, MissingPortIsStatusThreeWithOneLine) {
    const auto r = Run({"flash", "--com", "ttyNONE", dir.Write("i.bin", RandomImage(300))});
    EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
    EXPECT_EQ(r.out, "Error: Can't open communication port !\r\n");
    EXPECT_EQ(r.err, "vxflash: /dev/ttyNONE: no such device\n");
}

TEST_F(CliJobsTest, JsonLinesParseAndEndWithTheResult) {
    AddCradle(kPortPath);
    const auto r = Run({"flash", "--json", "--com", kPortName, dir.Write("i.bin", RandomImage(3000))});
    EXPECT_EQ(r.status, vx::cli::kExitSuccess) << r.err;
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> objects;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NO_THROW(objects.push_back(nlohmann::json::parse(line))) << line;
    }
    ASSERT_GE(objects.size(), 3u);
    EXPECT_EQ(objects.front()["type"], "log");
    EXPECT_EQ(objects.front()["text"], "Cradle Loader Version: V1.02\r\n");
    int lastPercent = -1;
    for (const auto& o : objects) {
        if (o["type"] == "progress") lastPercent = o["percent"];
    }
    EXPECT_EQ(lastPercent, 100);
    const auto& result = objects.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["exit"], 0);
    EXPECT_EQ(result["device"], kPortName);

    AddCradle(kSecondPortPath, WithFaults({"silent:entry"}));
    const auto failed =
        Run({"flash", "--json", "--reply-timeout", "1", "--com", kSecondPortName, dir.Write("j.bin", RandomImage(10))});
    EXPECT_EQ(failed.status, vx::cli::kExitJobFailed);
    const auto last = nlohmann::json::parse(failed.out.substr(failed.out.rfind('{')));
    EXPECT_EQ(last["success"], false);
    EXPECT_EQ(last["exit"], 1);
    EXPECT_EQ(last["failure"], "the cradle did not answer the entry command");
    EXPECT_EQ(last["step"], "entry_unanswered");
    EXPECT_FALSE(result.contains("step"));
}

// The result names the step that failed twice: in words (as standard error
// shows them) and as a code for scripts; over both interfaces, for a job
// that could not start and for one that failed.
TEST_F(CliJobsTest, JsonResultCarriesTheFailedStepAsACode) {
    AddCradle(kPortPath, WithFaults({"reject:1x4"}));
    auto hid = [this](const char* node, std::vector<std::string> faults, int reportSize) {
        vx::sim::HidSimOptions o;
        o.reportSize = reportSize;
        for (const auto& f : faults) {
            std::string error;
            EXPECT_TRUE(vx::sim::ParseHidFault(f, o, error)) << error;
        }
        platform.AddDevice(node, std::make_shared<vx::sim::HidCradleModel>(o), vx::sim::HidCradleDeviceOptions(o));
    };
    hid("/dev/hidraw3", {"reply:ready=8"}, 65);
    hid("/dev/hidraw4", {"wedge:data#9"}, 34);
    const std::string image = dir.Write("i.bin", RandomImage(1000));  // 4 blocks
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string step, failure;
    } cases[] = {
        {"COM: a block rejected",
         {"--com", kPortName},
         vx::cli::kExitJobFailed,
         "block_rejected",
         "the device rejected block 2 of 4 four times"},
        {"COM: no such port",
         {"--com", "ttyNONE"},
         vx::cli::kExitCannotStart,
         "port_not_opened",
         "/dev/ttyNONE: no such device"},
        {"USB: the image refused",
         {"--usb", "--device", "/dev/hidraw3"},
         vx::cli::kExitJobFailed,
         "image_refused",
         "the device refused the image (reply \"8\")"},
        {"USB: a data report hangs",
         {"--usb", "--device", "/dev/hidraw4", "--reply-timeout", "2"},
         vx::cli::kExitJobFailed,
         "data_not_sent",
         "block 2 of 4 could not be sent to the device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"flash", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(image);
        const auto r = Run(args);
        EXPECT_EQ(r.status, c.exit);
        const auto result = nlohmann::json::parse(r.out.substr(r.out.rfind('{')));
        EXPECT_EQ(result["exit"], c.exit);
        EXPECT_EQ(result["step"], c.step);
        EXPECT_EQ(result["failure"], c.failure);
        // Standard error keeps its words.
        EXPECT_EQ(r.err, "vxflash: " + std::string(c.exit == vx::cli::kExitJobFailed ? "the job failed: " : "") +
                             c.failure + "\n");
    }
}

// Whatever stops the jobs, --json ends with one result per device.
TEST_F(CliJobsTest, JsonEndsWithOneResultPerDeviceWhateverHappens) {
    const auto image = RandomImage(700);
    auto program = [&](const char* name, uint32_t appendedLength, size_t appendedBytes) {
        auto bytes = RandomImage(3000, 5);
        bytes.insert(bytes.end(), appendedBytes, 0x5A);
        bytes.resize(bytes.size() + 256, 0);
        for (int b : {0x11, 0x22, 0x33, 0x44}) bytes.push_back(static_cast<uint8_t>(b));
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<uint8_t>(appendedLength >> shift));
        return dir.Write(name, bytes);
    };
    const std::string emptyAppended = program("empty-appended", 0, 0);
    const std::string badTrailer = program("bad-trailer", 100000, 10);
    struct Case {
        const char* name;
        std::string self;  // this program's file
        std::string image;
        std::string failure;
    } cases[] = {
        {"missing image", "", dir.Path("nope.bin"), dir.Path("nope.bin") + ": no such file"},
        {"empty image", "", dir.Write("empty.bin", {}), dir.Path("empty.bin") + ": the firmware image is empty"},
        {"empty appended image", emptyAppended, "", "no IMAGE given, and the image appended to this program is empty"},
        {"bad trailer", badTrailer, "", "no IMAGE given, and the image appended to this program cannot be used: "},
    };
    AddCradle(kPortPath);
    AddCradle(kSecondPortPath);
    auto results = [](const std::string& out) {
        std::vector<nlohmann::json> found;
        std::istringstream lines(out);
        bool onlyResultsNow = false;
        for (std::string line; std::getline(lines, line);) {
            const auto j = nlohmann::json::parse(line);
            if (j["type"] == "result") {
                onlyResultsNow = true;
                found.push_back(j);
            } else {
                EXPECT_FALSE(onlyResultsNow) << "after the results: " << line;
            }
        }
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform.SetSelfExecutablePath(c.self);
        std::vector<std::string> args{"flash", "--json", "--com", kPortName, "--com", kSecondPortName};
        if (!c.image.empty()) args.push_back(c.image);
        const auto r = Run(args);
        EXPECT_EQ(r.status, vx::cli::kExitCannotStart);
        const auto found = results(r.out);
        ASSERT_EQ(found.size(), 2u) << r.out;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(found[i]["device"], i == 0 ? kPortName : kSecondPortName);
            EXPECT_EQ(found[i]["exit"], vx::cli::kExitCannotStart);
            EXPECT_EQ(found[i]["success"], false);
            EXPECT_EQ(found[i]["failure"].get<std::string>().rfind(c.failure, 0), 0u) << found[i];
            EXPECT_EQ(found[i]["step"], "image_not_opened");
        }
        EXPECT_EQ(r.err, "vxflash: " + found[0]["failure"].get<std::string>() + "\n");
    }

    // Ctrl-C while both jobs wait for their cradles; a third could not start.
    platform.SetSelfExecutablePath("");
    platform.RemoveDevice(kPortPath);
    platform.RemoveDevice(kSecondPortPath);
    AddCradle(kPortPath, WithFaults({"silent:entry"}));
    AddCradle(kSecondPortPath, WithFaults({"silent:entry"}));
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        platform.WaitForStalledReader();
        stop = true;
    });
    platform.SetStalled(true);
    const auto r = Run({"flash", "--json", "--reply-timeout", "3600", "--com", kPortName, "--com", "ttyNONE", "--com",
                        kSecondPortName, dir.Write("i.bin", image)},
                       [&] { return stop.load(); });
    presser.join();
    platform.SetStalled(false);
    EXPECT_EQ(r.status, vx::cli::kExitInterrupted);
    const auto found = results(r.out);
    ASSERT_EQ(found.size(), 3u) << r.out;
    std::map<std::string, int> exits;
    std::map<std::string, std::string> steps;
    for (const auto& j : found) {
        exits[j["device"]] = j["exit"];
        steps[j["device"]] = j["step"];
    }
    EXPECT_EQ(exits, (std::map<std::string, int>{{kPortName, vx::cli::kExitInterrupted},
                                                 {"ttyNONE", vx::cli::kExitCannotStart},
                                                 {kSecondPortName, vx::cli::kExitInterrupted}}));
    EXPECT_EQ(steps,
              (std::map<std::string, std::string>{
                  {kPortName, "interrupted"}, {"ttyNONE", "port_not_opened"}, {kSecondPortName, "interrupted"}}));
}

TEST_F(CliJobsTest, QuietKeepsOnlyErrors) {
    AddCradle(kPortPath, WithFaults({"reply:size=N"}));
    const auto r = Run({"flash", "-q", "--com", kPortName, "--target", "cradle", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(r.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("transfer size"), std::string::npos) << r.err;
}

TEST_F(CliJobsTest, BundleRoundTripFlashesTheCarriedImage) {
    auto cradle = AddCradle(kPortPath);
    const std::string program = dir.Write("vxflash-copy", RandomImage(5000, 9));
    platform.SetSelfExecutablePath(program);
    const auto image = RandomImage(1500, 4);
    const std::string bundled = dir.Path("vxflash-app");
    const auto b = Run({"bundle", dir.Write("app.bin", image), "-o", bundled});
    ASSERT_EQ(b.status, vx::cli::kExitSuccess) << b.err;
    EXPECT_EQ(Run({"bundle", dir.Path("app.bin"), "-o", bundled}).status, vx::cli::kExitCannotStart);  // exists

    // The copy, run with no IMAGE, flashes what it carries.
    platform.SetSelfExecutablePath(bundled);
    const auto f = Run({"flash", "--com", kPortName});
    EXPECT_EQ(f.status, vx::cli::kExitSuccess) << f.err;
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
}

TEST_F(CliJobsTest, VersionListAndUsage) {
    const auto v = Run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("vxflash 1.", 0), 0u) << v.out;
    const auto l = Run({"list", "--json"});
    EXPECT_EQ(l.status, 0);
    EXPECT_TRUE(nlohmann::json::accept(l.out));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"flash", "--usb", "--com", "ttyVX0", "i.bin"}, "--usb and --com do not go together"},
        {{"flash", "--usb", "--baud", "9600", "i.bin"}, "--baud applies to --com only"},
        {{"flash", "--device", "/dev/hidraw0", "--com", "x", "i.bin"}, "--device needs --usb"},
        {{"flash", "i.bin"}, "name the cradle's port with --com PORT, or use --usb"},
        {{"flash", "--quiet", "--json", "--com", "x", "i.bin"}, "--quiet and --json do not go together"},
        {{"flash", "--usb", "--device", "", "i.bin"}, "--device: empty path"},
        {{"flash", "--com", "ttyVX0", "--com", "/dev/ttyVX0", "i.bin"}, "'ttyVX0' and '/dev/ttyVX0' are the same port"},
        {{"bundle", "i.bin", "-o", ""}, "bundle: --output: empty path"},
        {{"bundle", "", "-o", "out"}, "bundle: IMAGE: empty path"},
        {{"bundle", "i.bin", "-o", "out", "--program", ""}, "bundle: --program: empty path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }

#if !defined(_WIN32)
    // A link to a node is that node (Windows has no /dev/null to link to, and
    // Wine may not make links at all).
    const std::string link = dir.Path("port-link");
    std::filesystem::create_symlink("/dev/null", link);
    const auto r = Run({"flash", "--com", "/dev/null", "--com", link, dir.Write("i.bin", RandomImage(300))});
    EXPECT_EQ(r.status, vx::cli::kExitUsage);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "vxflash: '/dev/null' and '" + link + "' are the same port");
#endif
}

}  // namespace
