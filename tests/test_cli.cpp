// vxflash run in-process against the simulated cradle on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "com_harness.h"
#include "flash_command.h"

using namespace vxtest;

#if defined(_WIN32)
// The C runtime's names for the same.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

class CliTest : public testing::Test {
protected:
    void SetUp() override {
        // Keep the user's own settings out of the tests.
        setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1);
        UseCradle({});
    }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    void UseCradle(vx::sim::SimOptions options) {
        cradle = std::make_shared<vx::sim::CradleModel>(std::move(options));
        platform.RemoveDevice(kPortPath);
        platform.AddDevice(kPortPath, cradle);
    }

    CliRun Run(std::vector<std::string> args, std::function<bool()> interrupted = [] { return false; }) {
        CliRun run;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { run.out += s; };
        io.err = [&](const std::string& s) { run.err += s; };
        io.interrupted = std::move(interrupted);
        args.insert(args.begin(), "vxflash");
        run.status = vx::cli::Run(args, platform, io);
        return run;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
    std::shared_ptr<vx::sim::CradleModel> cradle;
};

TEST_F(CliTest, FlashPrintsTheJobsTextsAndNothingElse) {
    const auto image = RandomImage(3000);
    const std::string path = dir.Write("app.bin", image);
    const auto run = Run({"flash", "--com", kPortName, path});
    EXPECT_EQ(run.status, vx::cli::kExitSuccess) << run.err;
    EXPECT_EQ(run.out,
              "Cradle Loader Version: V1.02\r\nHHU Loader Version: V2.10\r\nUpdating, don't remove power ...\r\n"
              "Flash verifying ...\r\nUpdate success.\r\n");
    EXPECT_EQ(run.err, "");  // progress only on a terminal
    EXPECT_EQ(cradle->LastJob().image, AsSent(image));
    EXPECT_EQ(cradle->LastJob().baud, 115200);
    EXPECT_EQ(cradle->LastJob().command, '8');
}

TEST_F(CliTest, OptionsChooseTheJob) {
    struct Case {
        std::vector<std::string> options;
        char command;
        int baud;
    } cases[] = {
        {{"--target", "cradle", "--firmware", "loader", "--baud", "460800"}, '9', 460800},
        {{"--target", "cradle"}, 'C', 115200},
        {{"--firmware", "loader", "--baud", "57600"}, 'E', 57600},
    };
    const std::string path = dir.Write("img.bin", RandomImage(700));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> args{"flash", "--com", kPortPath};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path);
        const auto run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(cradle->LastJob().command, c.command);
        EXPECT_EQ(cradle->LastJob().baud, c.baud);
    }
}

TEST_F(CliTest, ExitStatus) {
    const std::string image = dir.Write("img.bin", RandomImage(700));
    const std::string empty = dir.Write("empty.bin", {});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // exact standard output
    } cases[] = {
        {"no subcommand", {}, 2, ""},
        {"no port", {"flash", image}, 2, ""},
        {"speed not in the table", {"flash", "--com", kPortName, "--baud", "12345", image}, 2, ""},
        {"unknown target", {"flash", "--com", kPortName, "--target", "scanner", image}, 2, ""},
        {"bad handshake words", {"flash", "--com", kPortName, "--handshake-words", "1,2,3", image}, 2, ""},
        {"missing image", {"flash", "--com", kPortName, dir.Path("nope.bin")}, 3,
         "Error: Can't open application file ! \r\n"},
        {"missing loader image", {"flash", "--com", kPortName, "--firmware", "loader", dir.Path("nope.bin")}, 3,
         "Error: Can't open boot loader file ! \r\n"},
        {"empty image", {"flash", "--com", kPortName, empty}, 3, ""},
        {"no appended image", {"flash", "--com", kPortName}, 3, "Error: Can't open application file ! \r\n"},
        {"missing port", {"flash", "--com", "ttyNONE", image}, 3, "Error: Can't open communication port !\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = Run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        if (c.status != 0) {
            EXPECT_NE(run.err.empty() && run.out.empty(), true) << "a failure must say why";
        }
    }
    EXPECT_TRUE(cradle->Jobs().empty());
}

TEST_F(CliTest, FailedJobExitsOne) {
    UseCradle(WithFaults({"reject:0x4"}));
    const auto run = Run({"flash", "--com", kPortName, "--target", "cradle", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(run.status, vx::cli::kExitJobFailed);
    EXPECT_EQ(run.out,
              "Cradle Loader Version: V1.02\r\nUpdating, don't remove power ...\r\nRetransmit data.\r\n"
              "Retransmit data.\r\nRetransmit data.\r\nRetransmit data.\r\nError: Transfer data error !\r\n"
              "Error: Updating abort !\r\n");
}

TEST_F(CliTest, ReplyTimeoutOption) {
    UseCradle(WithFaults({"silent:entry"}));
    const uint64_t start = platform.NowUs();
    const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", "2", dir.Write("i.bin", RandomImage(600))});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error : Time out !\r\nError: Updating abort !\r\n");
    const uint64_t elapsedMs = (platform.NowUs() - start) / 1000;
    EXPECT_GE(elapsedMs, 2000u);
    EXPECT_LT(elapsedMs, 3200u);
}

TEST_F(CliTest, HandshakeWordsFromRunThenSettingsFileThenDefaults) {
    vx::sim::SimOptions options;
    options.words.set2 = {0x11111111, 0x22222222, 0x33333333};
    UseCradle(options);
    const std::string image = dir.Write("i.bin", RandomImage(300));
    // The built-in words do not fit this device.
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 1);

    const std::string words = vx::FormatHandshakeWords(options.words);
    EXPECT_EQ(Run({"flash", "--com", kPortName, "--handshake-words", words, image}).status, 0);

    std::filesystem::create_directories(dir.Path("config"));
    dir.Write("config/handshake-words", std::vector<uint8_t>(words.begin(), words.end()));
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 0);

    dir.Write("config/handshake-words", {'x', 'y'});
    const auto broken = Run({"flash", "--com", kPortName, image});
    EXPECT_EQ(broken.status, 2);
    EXPECT_NE(broken.err.find("handshake-words"), std::string::npos);

    // A settings file that is there but cannot be read is no silent fall-back.
    std::filesystem::remove(dir.Path("config/handshake-words"));
    std::filesystem::create_directories(dir.Path("config/handshake-words"));
    EXPECT_EQ(Run({"flash", "--com", kPortName, image}).status, 2);
}

TEST_F(CliTest, InterruptStopsTheJobAndExits130) {
    UseCradle(WithFaults({"silent:entry"}));
    platform.SetStalled(true);
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        platform.WaitForStalledReader();
        stop = true;
    });
    const auto run = Run({"flash", "--com", kPortName, "--reply-timeout", "3600", dir.Write("i.bin", RandomImage(600))},
                         [&] { return stop.load(); });
    presser.join();
    EXPECT_EQ(run.status, vx::cli::kExitInterrupted);
    EXPECT_EQ(run.out, "");  // no texts of the stopped job
}

}  // namespace
