// vxflash for people and scripts: several devices at once, JSON lines, the
// bundle round trip, list, version. In-process on the virtual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "com_harness.h"
#include "flash_command.h"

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

    Result Run(std::vector<std::string> args) {
        Result r;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { r.out += s; };
        io.err = [&](const std::string& s) { r.err += s; };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, vx::cli::kExitUsage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
