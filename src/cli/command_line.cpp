#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "bundle_command.h"
#include "command.h"
#include "completion_command.h"
#include "demo_command.h"
#include "flash_command.h"
#include "job_options.h"
#include "list_command.h"
#include "station_command.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// Every command, in the order --help lists them.
std::vector<std::unique_ptr<Command>> AllCommands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<FlashCommand>());
    commands.push_back(std::make_unique<StationCommand>());
    commands.push_back(std::make_unique<ListCommand>());
    commands.push_back(std::make_unique<DemoCommand>());
    commands.push_back(std::make_unique<BundleCommand>());
    commands.push_back(std::make_unique<CompletionCommand>());
    return commands;
}

// Edit distance of two short words, for "did you mean".
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The values an option takes, from its definition ("INT:{9600,19200}").
std::vector<std::string> Choices(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    const size_t open = type.find(":{");
    if (open == std::string::npos || type.back() != '}') return {};
    std::vector<std::string> out;
    std::string item;
    for (char c : type.substr(open + 2, type.size() - open - 3)) {
        if (c == ',') {
            out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    out.push_back(item);
    return out;
}

std::string JoinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// What is wrong with the command line before the parser sees it, in words
// that name the option or command at fault; "" when nothing is. `args` is
// the command line without the program's name.
std::string CheckCommandLine(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<const CLI::App*> commands;
    std::vector<std::string> listed;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        commands.push_back(sub);
        if (!sub->get_group().empty()) listed.push_back(sub->get_name());
    }
    size_t at = 0;
    if (at < args.size() && !args[at].empty() && args[at][0] == '-') {
        if (args[at] == "-h" || args[at] == "--help" || args[at] == "--help-all" || args[at] == "--version") return {};
        return "unknown option " + Quoted(args[at]) + " before the command; the commands are " + JoinedWords(listed);
    }
    if (at == args.size()) return "no command given; the commands are " + JoinedWords(listed);
    const CLI::App* command = nullptr;
    for (const CLI::App* sub : commands) {
        if (sub->get_name() == args[at]) command = sub;
    }
    if (!command) {
        std::string near;
        for (const auto& name : listed) {
            if (Distance(args[at], name) <= 2) near = name;
        }
        return "unknown command " + Quoted(args[at]) + (near.empty() ? "" : " (did you mean '" + near + "'?)") +
               "; the commands are " + JoinedWords(listed);
    }
    const std::string name = command->get_name();
    for (size_t i = at + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        const bool longName = arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
        const bool shortName =
            arg.size() == 2 && arg[0] == '-' && ((arg[1] >= 'a' && arg[1] <= 'z') || (arg[1] >= 'A' && arg[1] <= 'Z'));
        if (!longName && !shortName) continue;
        const size_t equals = arg.find('=');
        const std::string option = arg.substr(0, equals);
        const CLI::Option* found = command->get_option_no_throw(option);
        if (!found) {
            for (const CLI::App* other : commands) {
                if (other != command && !other->get_group().empty() && other->get_option_no_throw(option)) {
                    return Quoted(option) + " is an option of '" + other->get_name() + "', not of '" + name +
                           "' (see 'vxflash " + name + " --help')";
                }
            }
            return "unknown option " + Quoted(option) + " for '" + name + "' (see 'vxflash " + name + " --help')";
        }
        if (found->get_items_expected_max() == 0) continue;  // a flag
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            if (value.empty()) return option + ": no value after '='";
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return option + ": needs a value";
        }
        const std::vector<std::string> choices = Choices(*found);
        if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
            return option + ": " + Quoted(value) + " is not one of " + JoinedWords(choices);
        }
    }
    return {};
}

// Whether a command line asks for JSON lines, as far as can be told before
// it is parsed: a job command with --json. `args` is the command line
// without the program's name.
bool AsksForJson(const std::vector<std::unique_ptr<Command>>& commands, const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const bool jobCommand = std::any_of(commands.begin(), commands.end(), [&args](const auto& command) {
        return command->Jobs() && args[0] == command->Name();
    });
    if (!jobCommand) return false;
    for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--json") return true;
    }
    return false;
}

}  // namespace

int Run(const std::vector<std::string>& args, IPlatform& platform, Io& io) {
    CLI::App app{"vxflash: writes new firmware into the handheld unit or the cradle of a cordless scanner set."};
    app.name("vxflash");
    // Options begin with "-" on every system: a Windows path such as "/images/app.bin"
    // is an image, not an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("vxflash ") + VX_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  vxflash list\n"
        "  vxflash flash --com ttyUSB0 --baud 460800 app.bin\n"
        "  vxflash flash --usb --target cradle --firmware loader loader.bin\n"
        "  vxflash demo\n"
        "Run 'vxflash COMMAND --help' for the options of a command.\n\n" +
        std::string(kExitStatusText));

    const std::vector<std::unique_ptr<Command>> commands = AllCommands();
    std::vector<std::pair<Command*, CLI::App*>> defined;
    for (const auto& command : commands) {
        CLI::App* sub = app.add_subcommand(command->Name(), command->Description());
        command->Define(*sub);
        defined.emplace_back(command.get(), sub);
    }

    CommandContext context(platform, io, app);
    std::vector<std::string> argvTail(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // With --json every run ends in a result on standard output, a usage
    // error's too, so that a script reading the lines always gets one.
    context.jsonResult = AsksForJson(commands, argvTail);
    if (const std::string wrong = CheckCommandLine(app, argvTail); !wrong.empty()) return context.Usage(wrong);
    std::reverse(argvTail.begin(), argvTail.end());  // CLI11 takes them last first
    try {
        app.parse(argvTail);
    } catch (const CLI::CallForHelp&) {
        io.out(app.help());
        return kExitSuccess;
    } catch (const CLI::CallForAllHelp&) {
        io.out(app.help("", CLI::AppFormatMode::All));
        return kExitSuccess;
    } catch (const CLI::CallForVersion& v) {
        io.out(std::string(v.what()) + "\n");
        return kExitSuccess;
    } catch (const CLI::ParseError& e) {
        return context.Usage(Visible(e.what()));
    }
    for (const auto& [command, sub] : defined) {
        if (!sub->parsed()) continue;
        context.jsonResult = command->Jobs() && command->Jobs()->Json();
        return command->Run(context);
    }
    return context.Usage("no command given");  // the parser asks for one: not reached
}

}  // namespace vx::cli
