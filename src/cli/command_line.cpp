#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "bundle_command.h"
#include "command.h"
#include "completion_command.h"
#include "demo_command.h"
#include "flash_command.h"
#include "help_format.h"
#include "identify_command.h"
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
    commands.push_back(std::make_unique<IdentifyCommand>());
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

std::string JoinedWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// Every name of the options of `command` that people see ("--com", "-p"),
// and --help.
std::vector<std::string> OptionNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* o : command.get_options()) {
        for (const auto& n : o->get_lnames()) names.push_back("--" + n);
        for (const auto& n : o->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// The option that `typed` most likely means, of `names`; "" when none is
// near enough. A name that begins the other one ("--dev", "--baudrate"),
// else one or two letters wrong, missing or too many.
std::string NearestOption(const std::string& typed, const std::vector<std::string>& names) {
    // "-com" is "--com" with a dash missing.
    const std::string word = typed.rfind("--", 0) == 0 ? typed.substr(2) : typed.substr(typed.find_first_not_of('-'));
    std::string best;
    size_t bestDistance = 3;
    for (const auto& name : names) {
        if (name.rfind("--", 0) != 0) continue;
        const std::string candidate = name.substr(2);
        const size_t shorter = std::min(word.size(), candidate.size());
        const bool begins = shorter >= 3 && (candidate.rfind(word, 0) == 0 || word.rfind(candidate, 0) == 0);
        const size_t distance = begins ? 0 : Distance(word, candidate);
        // Short names are near anything: more than half of one wrong is another word.
        if (distance < bestDistance && (begins || distance * 2 <= candidate.size())) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::string DidYouMean(const std::string& name) {
    return name.empty() ? std::string() : " (did you mean '" + name + "'?)";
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
        const std::string option = args[at].substr(0, args[at].find('='));
        if (app.get_option_no_throw(option) == nullptr) {
            const std::string near = NearestOption(option, OptionNames(app));
            if (!near.empty()) return "unknown option " + Quoted(option) + DidYouMean(near);
        }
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
        return "unknown command " + Quoted(args[at]) + DidYouMean(near) + "; the commands are " +
               JoinedWords(listed);
    }
    const std::string name = command->get_name();
    const std::string seeHelp = " (see 'vxflash " + name + " --help')";
    std::vector<const CLI::Option*> given;
    std::vector<std::string> arguments;  // the words that are no option nor an option's value
    for (size_t i = at + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            arguments.insert(arguments.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            arguments.push_back(arg);
            continue;
        }
        const bool longName = arg[1] == '-';
        const bool letter = (arg[1] >= 'a' && arg[1] <= 'z') || (arg[1] >= 'A' && arg[1] <= 'Z');
        if (!longName && !letter) {
            arguments.push_back(arg);  // "-1", "-": no option
            continue;
        }
        const size_t equals = arg.find('=');
        std::string option = longName ? arg.substr(0, equals) : arg.substr(0, 2);
        std::string value;
        bool hasValue = longName && equals != std::string::npos;
        const CLI::Option* found = command->get_option_no_throw(option);
        if (!longName && arg.size() > 2) {
            // "-b460800": a short option and its value; "-qj": short flags
            // together; "-com": a long name with one dash.
            bool flags = true;
            for (size_t k = 1; k < arg.size() && flags; ++k) {
                const CLI::Option* o = command->get_option_no_throw(std::string("-") + arg[k]);
                flags = o != nullptr && o->get_items_expected_max() == 0;
            }
            if (flags) continue;
            if (found && found->get_items_expected_max() > 0) {
                value = arg.substr(2);
                hasValue = true;
            } else {
                option = arg.substr(0, equals);
                found = nullptr;
            }
        }
        if (!found) {
            for (const CLI::App* other : commands) {
                if (other != command && !other->get_group().empty() && other->get_option_no_throw(option)) {
                    return Quoted(option) + " is an option of '" + other->get_name() + "', not of '" + name + "'" +
                           seeHelp;
                }
            }
            const std::string near = NearestOption(option, OptionNames(*command));
            return "unknown option " + Quoted(option) + " for '" + name + "'" +
                   (near.empty() ? seeHelp : DidYouMean(near));
        }
        given.push_back(found);
        if (found->get_items_expected_max() == 0) continue;  // a flag
        if (hasValue && longName) {
            value = arg.substr(equals + 1);
            if (value.empty()) return option + ": no value after '='";
        } else if (!hasValue) {
            if (i + 1 >= args.size()) return option + ": needs a value";
            value = args[++i];
        }
        const std::vector<std::string> choices = OptionChoices(*found);
        if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
            return option + ": " + Quoted(value) + " is not one of " + JoinedWords(choices);
        }
    }
    // The arguments, by the names --help gives them.
    std::vector<const CLI::Option*> positionals;
    for (const CLI::Option* o : command->get_options()) {
        if (!o->nonpositional()) positionals.push_back(o);
    }
    if (arguments.size() > positionals.size()) {
        const std::string& extra = arguments[positionals.size()];
        if (positionals.empty()) return "'" + name + "' takes no argument: " + Quoted(extra) + seeHelp;
        std::string names;
        for (const CLI::Option* o : positionals) names += (names.empty() ? "" : " ") + o->get_name();
        return "one argument too many for '" + name + "': " + Quoted(extra) + " ('" + name + "' takes " + names +
               ")" + seeHelp;
    }
    for (size_t k = 0; k < arguments.size(); ++k) {
        const std::vector<std::string> choices = OptionChoices(*positionals[k]);
        if (!choices.empty() && std::find(choices.begin(), choices.end(), arguments[k]) == choices.end()) {
            return name + ": " + positionals[k]->get_name() + ": " + Quoted(arguments[k]) + " is not one of " +
                   JoinedWords(choices);
        }
    }
    // What is missing does not matter to --help.
    const bool asksForHelp =
        std::any_of(given.begin(), given.end(), [](const CLI::Option* o) { return o->check_name("--help"); });
    if (asksForHelp) return {};
    for (size_t k = arguments.size(); k < positionals.size(); ++k) {
        if (positionals[k]->get_required()) return name + ": " + positionals[k]->get_name() + " is missing" + seeHelp;
    }
    for (const CLI::Option* o : command->get_options()) {
        if (o->nonpositional() && o->get_required() && std::find(given.begin(), given.end(), o) == given.end()) {
            const std::string option = o->get_lnames().empty() ? o->get_name() : "--" + o->get_lnames().front();
            return name + ": " + option + " is missing" + seeHelp;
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
    // Set before the commands are added: each takes it over.
    app.formatter(MakeHelpFormatter());
    app.footer(
        "Examples:\n"
        "  vxflash list\n"
        "  vxflash flash --com ttyUSB0 --baud 460800 app.bin\n"
        "  vxflash flash --usb --target cradle --firmware loader loader.bin\n"
        "  vxflash demo\n"
        "  source <(vxflash completion bash)\n"
        "Run 'vxflash COMMAND --help' for the options of a command.\n\n" +
        std::string(kExitStatusText));

    const std::vector<std::unique_ptr<Command>> commands = AllCommands();
    std::vector<std::pair<Command*, CLI::App*>> defined;
    for (const auto& command : commands) {
        CLI::App* sub = app.add_subcommand(command->Name(), command->Description());
        sub->group("Commands");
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
