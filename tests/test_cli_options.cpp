// vxflash's options as people type them: mistakes and their suggestions, the
// aliases of habit, the usage errors, --help in the program's own words, the
// warning for a reply time-out too short, and the hints after a port that
// cannot be opened. In-process, on the virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "com_harness.h"
#include "command_line.h"
#include "device_options.h"
#include "upgrade/failure_text.h"

using namespace vxtest;

namespace {

struct Ran {
    int status = -1;
    std::string out, err;
    std::string FirstErrorLine() const { return err.substr(0, err.find('\n')); }
};

class CliOptionsTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("VXFLASH_CONFIG_DIR", dir.Path("config").c_str(), 1);
        cradle = std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{});
        platform.AddDevice(kPortPath, cradle);
        image = dir.Write("app.bin", RandomImage(700));
    }
    void TearDown() override { unsetenv("VXFLASH_CONFIG_DIR"); }

    Ran Run(std::vector<std::string> args) {
        Ran run;
        vx::cli::Io io;
        io.out = [&](const std::string& s) { run.out += s; };
        io.err = [&](const std::string& s) { run.err += s; };
        args.insert(args.begin(), "vxflash");
        run.status = vx::cli::Run(args, platform, io);
        return run;
    }

    TempDir dir;
    vx::virt::VirtualPlatform platform;
    std::shared_ptr<vx::sim::CradleModel> cradle;
    std::string image;
};

// A mistyped option is named with the one that was most likely meant, as a
// mistyped command is; what is near nothing gets no guess.
TEST_F(CliOptionsTest, MistypedOptionsGetASuggestion) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line of standard error, after "vxflash: "
    } cases[] = {
        {{"flash", "--buad", "460800"}, "unknown option '--buad' for 'flash' (did you mean '--baud'?)"},
        {{"flash", "--comm", kPortName}, "unknown option '--comm' for 'flash' (did you mean '--com'?)"},
        {{"flash", "-com", kPortName}, "unknown option '-com' for 'flash' (did you mean '--com'?)"},
        {{"flash", "--taget", "cradle"}, "unknown option '--taget' for 'flash' (did you mean '--target'?)"},
        {{"flash", "--reply-timout", "5"},
         "unknown option '--reply-timout' for 'flash' (did you mean '--reply-timeout'?)"},
        {{"flash", "--baudrate", "9600"}, "unknown option '--baudrate' for 'flash' (did you mean '--baud'?)"},
        {{"flash", "--dev", "/dev/hidraw0"}, "unknown option '--dev' for 'flash' (did you mean '--device'?)"},
        {{"flash", "--jsno"}, "unknown option '--jsno' for 'flash' (did you mean '--json'?)"},
        {{"flash", "--firmware=app", "--frimware", "app"},
         "unknown option '--frimware' for 'flash' (did you mean '--firmware'?)"},
        {{"demo", "--szie", "100"}, "unknown option '--szie' for 'demo' (did you mean '--size'?)"},
        {{"list", "--jason"}, "unknown option '--jason' for 'list' (did you mean '--json'?)"},
        {{"bundle", "--outptu", "x"}, "unknown option '--outptu' for 'bundle' (did you mean '--output'?)"},
        {{"--verison"}, "unknown option '--verison' (did you mean '--version'?)"},
        {{"flash", "--colour"}, "unknown option '--colour' for 'flash' (see 'vxflash flash --help')"},
        {{"flash", "--xy"}, "unknown option '--xy' for 'flash' (see 'vxflash flash --help')"},
        {{"flash", "-z"}, "unknown option '-z' for 'flash' (see 'vxflash flash --help')"},
        // An option of another command is said to be one.
        {{"list", "--port", kPortName}, "'--port' is an option of 'flash', not of 'list' (see 'vxflash list --help')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = Run(c.args);
        EXPECT_EQ(run.status, vx::cli::kExitUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.FirstErrorLine(), "vxflash: " + c.message);
    }
    EXPECT_TRUE(cradle->Jobs().empty());
}

// The names people type from habit: -p and --port for --com, -b for --baud.
TEST_F(CliOptionsTest, PortAndBaudAliases) {
    const std::vector<std::vector<std::string>> spellings = {
        {"-p", kPortName, "-b", "460800"},
        {"--port", kPortName, "-b460800"},
        {"--port=" + std::string(kPortName), "--baud=460800"},
        {"--com", kPortName, "-b", "460800"},
    };
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling[0] + " " + spelling[1]);
        std::vector<std::string> args{"flash"};
        args.insert(args.end(), spelling.begin(), spelling.end());
        args.push_back(image);
        const auto run = Run(args);
        EXPECT_EQ(run.status, vx::cli::kExitSuccess) << run.err;
        EXPECT_EQ(cradle->LastJob().baud, 460800);
    }
    // Every spelling counts as the one option: --usb refuses it, -b with --usb is refused.
    EXPECT_EQ(Run({"flash", "--usb", "-p", kPortName, image}).FirstErrorLine(),
              "vxflash: --usb and --com do not go together");
    EXPECT_EQ(Run({"flash", "--usb", "-b", "9600", image}).FirstErrorLine(), "vxflash: --baud applies to --com only");
    EXPECT_EQ(Run({"flash", "-p", kPortName, "-p", kPortPath, image}).FirstErrorLine(),
              "vxflash: 'ttyVX0' and '/dev/ttyVX0' are the same port");
    EXPECT_EQ(Run({"flash", "-p", kPortName, "-b", "1200", image}).FirstErrorLine(),
              "vxflash: -b: '1200' is not one of 9600, 19200, 38400, 57600, 115200, 230400, 460800");
}

// What cannot be run is a usage error (exit status 2) that says what to
// type, never a job that fails or a parser's message.
TEST_F(CliOptionsTest, UsageErrorsSayWhatToType) {
    platform.SetSelfExecutablePath(dir.Write("vxflash", RandomImage(5000)));  // carries no image
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"flash"}, "flash: name the firmware file and the cradle: vxflash flash --com PORT FILE (or --usb FILE)"},
        {{"flash", "--com", kPortName},
         "flash: name the firmware file to write (this program carries no image of its own): vxflash flash --com "
         "PORT FILE"},
        {{"flash", "--usb"},
         "flash: name the firmware file to write (this program carries no image of its own): vxflash flash --usb "
         "FILE"},
        {{"flash", "--com", kPortName, image, "second.bin"},
         "one argument too many for 'flash': 'second.bin' ('flash' takes IMAGE) (see 'vxflash flash --help')"},
        {{"list", "ports"}, "'list' takes no argument: 'ports' (see 'vxflash list --help')"},
        {{"bundle", "-o", "out"}, "bundle: IMAGE is missing (see 'vxflash bundle --help')"},
        {{"bundle", image}, "bundle: --output is missing (see 'vxflash bundle --help')"},
        {{"completion"}, "completion: SHELL is missing (see 'vxflash completion --help')"},
        {{"completion", "tcsh"}, "completion: SHELL: 'tcsh' is not one of bash, zsh, fish"},
        {{"demo", "--size", "0"}, "--size: must be a whole number of bytes from 1 to 67108864: '0'"},
        {{"demo", "--size", "64M"}, "--size: must be a whole number of bytes from 1 to 67108864: '64M'"},
        {{"demo", "--size", "67108865"}, "--size: must be a whole number of bytes from 1 to 67108864: '67108865'"},
        {{"list", "--names", "ports", "--json"}, "--names and --json do not go together"},
        {{"list", "--names", "disks"}, "--names: 'disks' is not one of ports, cradles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto run = Run(c.args);
        EXPECT_EQ(run.status, vx::cli::kExitUsage) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.FirstErrorLine(), "vxflash: " + c.message);
        EXPECT_EQ(run.err.find("The following"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(cradle->Jobs().empty());
}

#if !defined(_WIN32)
// A Windows port name on Linux is told as one, with the names used here;
// a node of that name, if someone made one, is used.
TEST_F(CliOptionsTest, WindowsPortNameOnLinux) {
    for (const char* name : {"COM3", "com12"}) {
        SCOPED_TRACE(name);
        const auto run = Run({"flash", "--com", name, image});
        EXPECT_EQ(run.status, vx::cli::kExitUsage);
        EXPECT_EQ(run.FirstErrorLine(), "vxflash: --com: '" + std::string(name) +
                                            "' is a port name of Windows; here serial ports are named like ttyUSB0, "
                                            "ttyACM0 or ttyS0 ('vxflash list' shows them)");
    }
    platform.AddDevice("/dev/COM3", std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{}));
    EXPECT_EQ(Run({"flash", "--com", "COM3", image}).status, vx::cli::kExitSuccess);
    // Names that only begin like one are ports like any other.
    EXPECT_EQ(Run({"flash", "--com", "COMX", image}).FirstErrorLine(),
              "vxflash: /dev/COMX: no such device ('vxflash list' shows the serial ports)");
}
#endif

// Every command's --help: the program's words at most 80 columns wide, its
// own examples, and none of the parser's notes on types, ranges, defaults.
TEST_F(CliOptionsTest, HelpInTheProgramsOwnWords) {
    const auto top = Run({"--help"});
    ASSERT_EQ(top.status, 0);
    std::vector<std::string> commands;
    {
        std::istringstream lines(top.out);
        bool on = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "Commands:") {
                on = true;
            } else if (on && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
                commands.push_back(line.substr(2, line.find(' ', 2) - 2));
            } else if (on && (line.empty() || line[0] != ' ')) {
                on = false;
            }
        }
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"flash", "station", "list", "demo", "bundle", "identify", "completion"})) << top.out;
    const char* notes[] = {"INT",      "UINT",        "TEXT",       "FLOAT",      ":{",      " in [",
                           "REQUIRED", "=115200",     "=hhu",       "=app",       "=65536",  "Excludes",
                           "Needs:",   "Positionals", "Subcommand", "SUBCOMMAND", "[Option", "...\n"};
    std::vector<std::pair<std::string, std::string>> helps = {{"vxflash", top.out}};
    for (const auto& command : commands) {
        const auto run = Run({command, "--help"});
        EXPECT_EQ(run.status, 0) << command;
        helps.push_back({command, run.out});
        EXPECT_NE(run.out.find("Examples:\n  vxflash " + command), std::string::npos)
            << command << " shows no example of its own:\n"
            << run.out;
    }
    for (const auto& [name, help] : helps) {
        SCOPED_TRACE(name);
        for (const char* note : notes) EXPECT_EQ(help.find(note), std::string::npos) << note << " in\n" << help;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    // The aliases show with their option.
    EXPECT_NE(helps[1].second.find("-p,--com,--port PORT"), std::string::npos) << helps[1].second;
    EXPECT_NE(helps[1].second.find("-b,--baud RATE"), std::string::npos) << helps[1].second;
    EXPECT_NE(helps[1].second.find("--target hhu|cradle"), std::string::npos) << helps[1].second;
}

// Below what a healthy job needs, --reply-timeout is kept (the tests and
// people chasing a fault use short ones) but warned of, with the reason and
// the least value; for people only.
TEST_F(CliOptionsTest, ShortReplyTimeoutIsWarnedOf) {
    const std::string com =
        "vxflash: warning: --reply-timeout 2 is shorter than a healthy job may need: a device may take up to 5 s to "
        "answer while it readies its memory; the job may fail on a device that works (give 5 or more, or leave the "
        "option out)\n";
    // The simulated handheld unit readies its memory for 4.5 s before it
    // says it is ready: 2 s is too short for it, as warned.
    struct Case {
        std::vector<std::string> options;
        std::string warning;
        int status;
    } cases[] = {
        {{"--reply-timeout", "2"}, com, vx::cli::kExitJobFailed},
        {{"--reply-timeout", "2", "--target", "cradle"}, com, vx::cli::kExitSuccess},
        {{"--reply-timeout", "4.999"},
         "vxflash: warning: --reply-timeout 4.999 is shorter than a healthy job may need: a device may take up to 5 "
         "s to answer while it readies its memory; the job may fail on a device that works (give 5 or more, or "
         "leave the option out)\n",
         vx::cli::kExitSuccess},
        {{"--reply-timeout", "5"}, "", vx::cli::kExitSuccess},
        {{"--reply-timeout", "30"}, "", vx::cli::kExitSuccess},
        {{}, "", vx::cli::kExitSuccess},
        {{"--reply-timeout", "2", "--quiet"}, "", vx::cli::kExitJobFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "none" : c.options[1]);
        std::vector<std::string> args{"flash", "--com", kPortName};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(image);
        const auto run = Run(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == vx::cli::kExitSuccess) {
            EXPECT_EQ(run.err, c.warning);
        } else {
            EXPECT_EQ(run.err.rfind(c.warning + "vxflash: the job failed: ", 0), 0u) << run.err;
        }
    }
    // Over USB the handheld unit may answer only after writing the image.
    const auto warning = vx::cli::ReplyTimeoutWarning(30000, {{vx::LinkKind::Usb, ""}}, kTargetHhu);
    EXPECT_EQ(warning,
              "--reply-timeout 30 is shorter than a healthy job may need: over USB the handheld unit may write and "
              "check the image for up to 45 s before it answers the last data; the job may fail on a device that "
              "works (give 45 or more, or leave the option out)");
    EXPECT_EQ(vx::cli::ReplyTimeoutWarning(30000, {{vx::LinkKind::Usb, ""}}, kTargetCradle), "");
    EXPECT_EQ(vx::cli::ReplyTimeoutWarning(45000, {{vx::LinkKind::Com, "a"}, {vx::LinkKind::Usb, ""}}, kTargetHhu), "");
    EXPECT_EQ(vx::cli::ReplyTimeoutWarning(0, {{vx::LinkKind::Usb, ""}}, kTargetHhu), "");  // the defaults
    // Scripts get the job's result alone.
    const auto json = Run({"flash", "--json", "--reply-timeout", "1", "--com", kPortName, image});
    EXPECT_EQ(json.err.find("warning"), std::string::npos) << json.err;
}

// A port that another program holds names that program where the system
// tells (its name escaped: a program chooses its own), else says only that
// one has it.
TEST_F(CliOptionsTest, BusyPortNamesItsHolder) {
    platform.AddDevice("/dev/ttyBUSY", std::make_shared<vx::sim::CradleModel>(vx::sim::SimOptions{}));
    const auto holder = platform.OpenDevice("/dev/ttyBUSY");
    ASSERT_TRUE(holder);
    struct Case {
        std::vector<vx::DeviceHolder> holders;
        std::string said;
    } cases[] = {
        {{}, "busy: another program has the port"},
        {{{4242, "minicom"}}, "busy: minicom (pid 4242) has it open"},
        {{{4242, "minicom"}, {77, "sc\x1b[2Jreen"}, {9, ""}},
         "busy: minicom (pid 4242), sc\\x1b[2Jreen (pid 77) and a program (pid 9) have it open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        platform.SetDeviceHolders("/dev/ttyBUSY", c.holders);
        const auto run = Run({"flash", "--com", "ttyBUSY", image});
        EXPECT_EQ(run.status, vx::cli::kExitCannotStart);
        EXPECT_EQ(run.err, "vxflash: /dev/ttyBUSY: " + c.said + "\n");
    }
}

#if !defined(_WIN32)
// Permission denied on a node that no group may use: its owner, group and
// mode, and what to do about it.
TEST(PortOpenFailureText, NodeOfRootAloneSaysWhatToDo) {
    // A character device that only its owner may open, as /dev/ttyS0 is on
    // some systems: /dev/null's kind, with the mode of a node of root.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    const std::string text = vx::DescribePortOpenFailure({vx::OpenError::PermissionDenied, EACCES}, "/dev/null", false);
    // /dev/null is open to all: its group is root's, so no group to join.
    EXPECT_EQ(text.rfind("permission denied (owner ", 0), 0u) << text;
    EXPECT_NE(text.find(", mode 0666): only root may open it; have a udev rule give it to group dialout "
                        "(GROUP=\"dialout\", MODE=\"0660\"), add yourself to that group, then log in again"),
              std::string::npos)
        << text;
    // Nothing at the path: the usual group.
    EXPECT_EQ(vx::DescribePortOpenFailure({vx::OpenError::PermissionDenied, EACCES}, "/dev/ttyNOTHING", false),
              "permission denied: add yourself to group dialout, then log in again");
    // The cradle on USB without the rule.
    EXPECT_EQ(vx::DescribePortOpenFailure({vx::OpenError::PermissionDenied, EACCES}, "/dev/null", true),
              "permission denied: install the udev rule 70-vxflash-cradle.rules (see README), then plug the cradle "
              "in again");
}
#endif

}  // namespace
