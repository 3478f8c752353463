/*
 * Turns a CLI11 command line definition into a completion script for bash, zsh or fish.
 * CompletionScript has Describe boil the app down to plain structs, then hands these to the writer
 * for the shell, so the writers never touch CLI11 themselves. Names and fixed choices are filtered
 * while the structs are filled, which is why the writers can put them into a script unquoted;
 * descriptions are free text, and each writer that prints them quotes them for its own shell. All
 * three writers pick what to offer for an option's value in the same order: fixed choices, then
 * devices, then files, then nothing.
 */
#include "completion.h"

#include <algorithm>
#include <sstream>

namespace vx::cli {

namespace {

// What a script needs to know of one option, read from its definition.
struct OptionInfo {
    std::vector<std::string> names;  // "--quiet", "-q": long names first
    std::string description;
    bool value = false;       // takes a value, in the next word
    bool repeatable = false;  // may be given more than once
    bool files = false;       // the value names a file or a device
    std::string valueName;    // FILE, PORT, SECONDS, ...
    std::vector<std::string> choices;
    // The devices present are offered (`vxflash list --names KIND`): "ports"
    // for a serial port, "cradles" for a cradle on USB; "" for none.
    std::string devices;
};

// One command with its visible options and room for one positional argument.
struct CommandInfo {
    std::string name;
    std::string description;
    std::vector<OptionInfo> options;
    // False for an argument from a fixed set whose type names no file, and for free text. The
    // writers look at argumentChoices first, then at this; with neither, nothing is offered for
    // the argument.
    bool argument = false;  // takes a positional file argument
    bool argumentRequired = false;
    std::string argumentName;
    std::vector<std::string> argumentChoices;  // a positional argument from a fixed set
};

struct ProgramInfo {
    std::string name;
    std::vector<OptionInfo> options;  // before the command: --help, --version
    std::vector<CommandInfo> commands;
};

// Words that go into a script unquoted (names, choices) are made of these
// only; a definition with anything else in a word leaves that word out.
bool IsPlainWord(const std::string& word) {
    // The empty word needs its own test, as all_of is true for an empty range. The letters are
    // compared as ASCII ranges, so the locale has no say, and blanks, quotes and "$" fail: a word
    // that passes can stand in a case pattern or in a blank-separated list.
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '+';
    });
}

// Help texts on one line, control characters as blanks.
std::string OneLine(const std::string& text) {
    // A line break inside a description would cut a script line in two. The cast matters where
    // char is signed: UTF-8 bytes from 0x80 up would be negative there and turn into blanks.
    std::string out;
    for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    return out;
}

// Empty text gives no parts, and a separator at the very end adds no empty one. An empty part in
// the middle is kept; DescribeOption drops it with IsPlainWord.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Reads one option through CLI11's getters. CLI11 keeps the names without dashes, so they are put
// back here. A positional argument has no such names, and Describe uses just its files and
// choices.
OptionInfo DescribeOption(const CLI::Option& option) {
    OptionInfo info;
    for (const auto& name : option.get_lnames()) {
        if (IsPlainWord(name)) info.names.push_back("--" + name);
    }
    for (const auto& name : option.get_snames()) {
        if (IsPlainWord(name)) info.names.push_back("-" + name);
    }
    info.description = OneLine(option.get_description());
    info.value = option.get_items_expected_max() > 0;       // flags take none
    info.repeatable = option.get_items_expected_max() > 1;  // a list: the option given again and again
    // The type as --help shows it: "FILE", "TEXT:{hhu,cradle}", "INT:{9600,19200}".
    const std::string type = option.get_type_name();
    const size_t colon = type.find(':');
    const std::string base = type.substr(0, colon);
    // The size test makes sure that both braces fit, so the length below cannot wrap around.
    // "TEXT:{hhu,cradle}" has 17 characters with the colon at 4: the choices start at 6 and are 17
    // - 4 - 3 = 10 long, "hhu,cradle".
    if (colon != std::string::npos && type.size() > colon + 2 && type[colon + 1] == '{' && type.back() == '}') {
        for (const auto& choice : Split(type.substr(colon + 2, type.size() - colon - 3), ',')) {
            if (IsPlainWord(choice)) info.choices.push_back(choice);
        }
    }
    // A serial port counts as a file because its device node can be completed as a path, also when
    // it is not among the listed devices.
    info.files = base == "FILE" || base == "PATH" || base == "PORT";
    for (const auto& name : option.get_lnames()) {
        // Tied to the option's long name, not to its type: an option renamed in its command loses
        // its devices here without any error.
        if (name == "com") info.devices = "ports";
        if (name == "device") info.devices = "cradles";
    }
    const bool generic = base.empty() || base == "TEXT" || base == "INT" || base == "UINT" || base == "FLOAT";
    // A type such as TEXT tells the user little, so the long name stands in: "TEXT:{hhu,cradle}"
    // on --target gives "target", while "FILE" stays "FILE". Without a long name the type is kept.
    info.valueName = generic && !option.get_lnames().empty() ? option.get_lnames().front() : base;
    return info;
}

// Must run after the commands are defined, as it copies what the app holds at that moment. Options
// and commands keep the app's order in the scripts.
ProgramInfo Describe(const CLI::App& app) {
    ProgramInfo program;
    program.name = app.get_name();
    // An empty group is CLI11's way to hide an option from the help, so hidden options stay out of
    // the scripts too.
    auto listed = [](const CLI::Option* o) { return !o->get_group().empty(); };
    for (const CLI::Option* o : app.get_options(listed)) {
        if (o->nonpositional()) program.options.push_back(DescribeOption(*o));
    }
    // The commands that --help lists; hidden ones (no group) stay hidden.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        // The name becomes a case label and a word in lists, so a command whose name is not plain
        // is left out with all its options.
        if (!IsPlainWord(sub->get_name())) continue;
        CommandInfo command;
        command.name = sub->get_name();
        command.description = OneLine(sub->get_description());
        for (const CLI::Option* o : sub->get_options(listed)) {
            if (o->nonpositional()) {
                OptionInfo info = DescribeOption(*o);
                // With every name filtered out there is nothing to complete, and an empty name
                // would break the case patterns.
                if (!info.names.empty()) command.options.push_back(info);
            } else if (o->get_positional()) {
                const OptionInfo info = DescribeOption(*o);
                command.argument = info.files;
                command.argumentRequired = o->get_required();
                command.argumentName = o->get_name();
                command.argumentChoices = info.choices;
            }
        }
        program.commands.push_back(command);
    }
    return program;
}

// The separator goes before each word once there is some output: "flash" and "list" with " | "
// give "flash | list", a case pattern.
std::string Joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

// ---- bash -----------------------------------------------------------------

std::string BashScript(const ProgramInfo& p) {
    // Shell functions share one namespace with everything else in the user's shell, so all of the
    // script's functions start with this prefix.
    const std::string fn = "_" + p.name;
    std::vector<std::string> commandNames, topOptions;
    for (const auto& c : p.commands) commandNames.push_back(c.name);
    for (const auto& o : p.options) topOptions.insert(topOptions.end(), o.names.begin(), o.names.end());

    std::string s;
    s += "# bash completion for " + p.name + "                                -*- shell-script -*-\n";
    s += "# Made by `" + p.name + " completion bash` from the program's own command line.\n\n";
    s += fn + "_files() {\n";
    // Makes bash treat the matches as file names: it adds the slash after a directory and escapes
    // blanks. mapfile takes one match per line, so a name with blanks stays whole.
    s += "    compopt -o filenames 2>/dev/null\n";
    s += "    mapfile -t COMPREPLY < <(compgen -f -- \"$1\")\n";
    s += "}\n\n";
    s += "# The devices present (ports or cradles, $1) whose names begin with $2, as\n";
    s += "# the program lists them; file names when none does.\n";
    s += fn + "_devices() {\n";
    s += "    local name\n";
    s += "    COMPREPLY=()\n";
    s += "    while IFS= read -r name; do\n";
    // The quotes around $2 make the typed text literal; without them a "*" or "[" in it would act
    // as a pattern.
    s += "        [[ $name == \"$2\"* ]] && COMPREPLY+=(\"$name\")\n";
    // Runs the program by the word the user typed, so a copy outside PATH is asked itself. Feeding
    // the loop this way instead of through a pipe keeps it in the current shell; in a pipe's
    // subshell the additions to COMPREPLY would be lost.
    s += "    done < <(\"${COMP_WORDS[0]}\" list --names \"$1\" 2>/dev/null)\n";
    s += "    ((${#COMPREPLY[@]})) || " + fn + "_files \"$2\"\n";
    s += "}\n\n";
    s += fn + "() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= i\n";
    s += "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    // Stops before the word under the cursor, so in "vxflash fl" the command is still empty and
    // the command names are offered.
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in\n";
    s += "        " + Joined(commandNames, " | ") + ")\n";
    s += "            command=${COMP_WORDS[i]}\n";
    s += "            break\n";
    s += "            ;;\n";
    s += "        esac\n";
    s += "    done\n";
    s += "    COMPREPLY=()\n";
    s += "    case $command in\n";
    s += "    \"\")\n";
    s += "        if [[ $cur == -* ]]; then\n";
    s += "            mapfile -t COMPREPLY < <(compgen -W '" + Joined(topOptions, " ") + "' -- \"$cur\")\n";
    s += "        else\n";
    s += "            mapfile -t COMPREPLY < <(compgen -W '" + Joined(commandNames, " ") + "' -- \"$cur\")\n";
    s += "        fi\n";
    s += "        ;;\n";
    for (const auto& c : p.commands) {
        // Sorts the options by what follows them, one kind of case arm for each group. `all` also
        // has the flags, for a word that begins with "-".
        std::vector<std::string> all, withFiles, withNothing;
        std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> withChoices;
        std::vector<std::pair<std::vector<std::string>, std::string>> withDevices;
        for (const auto& o : c.options) {
            all.insert(all.end(), o.names.begin(), o.names.end());
            // A flag takes no word of its own, so after it the ordinary completion has to go on.
            if (!o.value) continue;
            if (!o.choices.empty()) {
                withChoices.push_back({o.names, o.choices});
            } else if (!o.devices.empty()) {
                withDevices.push_back({o.names, o.devices});
            } else if (o.files) {
                withFiles.insert(withFiles.end(), o.names.begin(), o.names.end());
            } else {
                // These need an arm too: it returns with an empty COMPREPLY, so that the command's
                // own argument is not offered as the option's value.
                withNothing.insert(withNothing.end(), o.names.begin(), o.names.end());
            }
        }
        s += "    " + c.name + ")\n";
        if (!withChoices.empty() || !withDevices.empty() || !withFiles.empty() || !withNothing.empty()) {
            // Looks at the previous word before the current one: right after an option with a
            // value, the word is that value even if it begins with "-".
            s += "        case $prev in\n";
            for (const auto& [names, choices] : withChoices) {
                s += "        " + Joined(names, " | ") + ")\n";
                s += "            mapfile -t COMPREPLY < <(compgen -W '" + Joined(choices, " ") + "' -- \"$cur\")\n";
                s += "            return\n";
                s += "            ;;\n";
            }
            for (const auto& [names, devices] : withDevices) {
                s += "        " + Joined(names, " | ") + ")\n";
                s += "            " + fn + "_devices " + devices + " \"$cur\"\n";
                s += "            return\n";
                s += "            ;;\n";
            }
            if (!withFiles.empty()) {
                s += "        " + Joined(withFiles, " | ") + ")\n";
                s += "            " + fn + "_files \"$cur\"\n";
                s += "            return\n";
                s += "            ;;\n";
            }
            if (!withNothing.empty()) {
                s += "        " + Joined(withNothing, " | ") + ")\n";
                s += "            return  # a value of the user's own\n";
                s += "            ;;\n";
            }
            s += "        esac\n";
        }
        s += "        if [[ $cur == -* ]]; then\n";
        s += "            mapfile -t COMPREPLY < <(compgen -W '" + Joined(all, " ") + "' -- \"$cur\")\n";
        if (!c.argumentChoices.empty()) {
            s += "        else\n";
            s += "            mapfile -t COMPREPLY < <(compgen -W '" + Joined(c.argumentChoices, " ") + "' -- \"$cur\")\n";
        } else if (c.argument) {
            s += "        else\n";
            s += "            " + fn + "_files \"$cur\"\n";
        }
        s += "        fi\n";
        s += "        ;;\n";
    }
    s += "    esac\n";
    s += "}\n\n";
    s += "complete -F " + fn + " " + p.name + "\n";
    return s;
}

// ---- zsh ------------------------------------------------------------------

// A text inside '...' in the script: a quote ends, is escaped, and begins again.
std::string ZshQuoted(const std::string& text) {
    // Inside single quotes zsh has no escape, so "it's" becomes "it'\''s".
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
}

// An option's description inside its [...].
std::string ZshBracketText(const std::string& text) {
    // The brackets are escaped first and the quotes after; the other way round, the backslashes
    // that ZshQuoted adds would be doubled.
    std::string out;
    for (char c : text) {
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return ZshQuoted(out);
}

// A colon divides the fields of an _arguments spec and the name from the description in a
// _describe entry, so one inside a text needs a backslash.
std::string ZshColonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The function of the zsh script that offers the devices of `kind`.
std::string DevicesFunction(const std::string& kind) {
    return "_vxflash_devices " + kind;
}

// Builds one _arguments spec. --quiet and -q give '(--quiet -q)'{--quiet,-q}'[...]': the braces
// stay outside the quotes so that zsh expands them into one spec for each name, and the list in
// front stops offering either once one is given.
std::string ZshOptionWords(const OptionInfo& o, bool standsAlone) {
    std::string s;
    const std::string names = o.names.size() == 1 ? o.names.front() : "{" + Joined(o.names, ",") + "}";
    std::string exclusive;
    if (standsAlone) {
        // Rules out all other options and arguments once this one is on the line.
        exclusive = "(- *)";
    } else if (o.names.size() > 1 && !o.repeatable) {
        exclusive = "(" + Joined(o.names, " ") + ")";
    }
    // The star lets the option come again; for the same reason a repeatable option gets no list of
    // its own names above.
    const std::string prefix = exclusive + (o.repeatable ? "*" : "");
    if (!prefix.empty()) s += "'" + prefix + "'";
    s += names;
    s += "'[" + ZshBracketText(o.description) + "]";
    if (o.value) {
        const std::string message = ZshQuoted(ZshColonEscaped(o.valueName));
        if (!o.choices.empty()) {
            s += ":" + message + ":(" + Joined(o.choices, " ") + ")";
        } else if (!o.devices.empty()) {
            s += ":" + message + ":" + ZshQuoted(DevicesFunction(o.devices));
        } else if (o.files) {
            s += ":" + message + ":_files";
        } else {
            // The blank is an action that offers nothing, so zsh can show just the message.
            s += ":" + message + ": ";
        }
    }
    s += "'";
    return s;
}

std::string ZshScript(const ProgramInfo& p) {
    const std::string fn = "_" + p.name;
    std::string s;
    // compinit looks for this tag on the first line of the file, so nothing may be written before
    // it.
    s += "#compdef " + p.name + "\n";
    s += "# zsh completion for " + p.name + ", made by `" + p.name +
         " completion zsh` from the program's own command line.\n\n";
    s += "# The devices present (ports or cradles, $1) as the program lists them,\n";
    s += "# and file names.\n";
    s += fn + "_devices() {\n";
    s += "    local -a names\n";
    s += "    names=(${(f)\"$(${(Q)_vxflash_program} list --names $1 2>/dev/null)\"})\n";
    s += "    compadd -a names\n";
    s += "    _files\n";
    s += "}\n\n";
    s += fn + "() {\n";
    // Taken before _arguments runs, as the "*::" spec below cuts $words down to the command and
    // what follows it.
    s += "    local _vxflash_program=$words[1]\n";
    s += "    local curcontext=$curcontext state line\n";
    s += "    typeset -A opt_args\n";
    s += "    _arguments -C \\\n";
    // The options before a command (help, version) end the program.
    for (const auto& o : p.options) s += "        " + ZshOptionWords(o, true) + " \\\n";
    s += "        '1: :->command' \\\n";
    // Leaves when _arguments has added matches itself; otherwise $state tells which part is left
    // to do. The double colon makes the inner _arguments see the command as its first word.
    s += "        '*:: :->argument' && return\n";
    s += "    case $state in\n";
    s += "    command)\n";
    s += "        local -a commands\n";
    s += "        commands=(\n";
    for (const auto& c : p.commands) {
        s += "            '" + c.name + ":" + ZshQuoted(ZshColonEscaped(c.description)) + "'\n";
    }
    s += "        )\n";
    s += "        _describe -t commands '" + p.name + " command' commands\n";
    s += "        ;;\n";
    s += "    argument)\n";
    s += "        curcontext=${curcontext%:*:*}:" + p.name + "-$line[1]:\n";
    s += "        case $line[1] in\n";
    for (const auto& c : p.commands) {
        s += "        " + c.name + ")\n";
        s += "            _arguments";
        for (const auto& o : c.options) s += " \\\n                " + ZshOptionWords(o, false);
        if (!c.argumentChoices.empty()) {
            // One colon marks a required argument, two an optional one. A required SHELL with the
            // choices bash and zsh becomes ':SHELL:(bash zsh)'.
            s += " \\\n                '" + std::string(c.argumentRequired ? ":" : "::") +
                 ZshQuoted(ZshColonEscaped(c.argumentName)) + ":(" + Joined(c.argumentChoices, " ") + ")'";
        } else if (c.argument) {
            s += " \\\n                '" + std::string(c.argumentRequired ? ":" : "::") +
                 ZshQuoted(ZshColonEscaped(c.argumentName)) + ":_files'";
        }
        s += "\n";
        s += "            ;;\n";
    }
    s += "        esac\n";
    s += "        ;;\n";
    s += "    esac\n";
    s += "}\n\n";
    // When zsh autoloads the file, its body runs as the first completion: it defines the
    // functions, and this call then does the work.
    s += fn + " \"$@\"\n";
    return s;
}

// ---- fish -----------------------------------------------------------------

std::string FishQuoted(const std::string& text) {
    // Unlike zsh, fish knows two escapes inside single quotes, for the quote and for the
    // backslash, so the text need not be closed and reopened.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Gives the part of a `complete` line that describes the option: "--quiet" and "-q" become " -l
// quiet -s q". The caller puts the condition in front.
std::string FishOption(const OptionInfo& o, const std::string& program) {
    std::string s;
    for (const auto& name : o.names) {
        s += name.rfind("--", 0) == 0 ? " -l " + name.substr(2) : " -s " + name.substr(1);
    }
    if (o.value) {
        if (!o.choices.empty()) {
            s += " -x -a " + FishQuoted(Joined(o.choices, " "));
        } else if (!o.devices.empty()) {
            // Quoted, so fish keeps the text and runs it at each completion, which finds devices
            // plugged in later. -F offers file names beside them.
            s += " -r -F -a " + FishQuoted("(__" + program + "_devices " + o.devices + ")");
        } else if (o.files) {
            s += " -r -F";
        } else {
            // -x means a value is needed and no file names fit; without -a nothing else is
            // offered.
            s += " -x";
        }
    }
    return s + " -d " + FishQuoted(o.description);
}

std::string FishScript(const ProgramInfo& p) {
    const std::string c0 = "complete -c " + p.name;
    std::string s;
    s += "# fish completion for " + p.name + ", made by `" + p.name +
         " completion fish` from the program's own command line.\n\n";
    // Turns file names off for the whole program; the -F of single options and arguments turns
    // them back on where a file fits.
    s += c0 + " -f\n";
    s += "# The devices present (ports or cradles) as the program lists them.\n";
    s += "function __" + p.name + "_devices\n";
    s += "    set -l program (commandline -opc)[1]\n";
    s += "    command $program list --names $argv[1] 2>/dev/null\n";
    s += "end\n";
    // The condition holds until a command is typed, so these options and the command names vanish
    // after it.
    for (const auto& o : p.options) s += c0 + " -n __fish_use_subcommand" + FishOption(o, p.name) + "\n";
    for (const auto& c : p.commands) {
        s += c0 + " -n __fish_use_subcommand -a " + c.name + " -d " + FishQuoted(c.description) + "\n";
    }
    for (const auto& c : p.commands) {
        // The condition is a command with an argument, and -n takes one word, hence the quotes.
        const std::string when = " -n " + FishQuoted("__fish_seen_subcommand_from " + c.name);
        for (const auto& o : c.options) s += c0 + when + FishOption(o, p.name) + "\n";
        if (!c.argumentChoices.empty()) {
            s += c0 + when + " -a " + FishQuoted(Joined(c.argumentChoices, " ")) + "\n";
        } else if (c.argument) {
            s += c0 + when + " -F\n";
        }
    }
    return s;
}

}  // namespace

// The list is static, so the reference stays valid. A shell added here needs its branch in
// CompletionScript as well.
const std::vector<std::string>& CompletionShells() {
    static const std::vector<std::string> kShells = {"bash", "zsh", "fish"};
    return kShells;
}

// The shell's name must match exactly, in lower case; any other gives an empty string, not an
// exception.
std::string CompletionScript(const CLI::App& app, const std::string& shell) {
    const ProgramInfo program = Describe(app);
    if (shell == "bash") return BashScript(program);
    if (shell == "zsh") return ZshScript(program);
    if (shell == "fish") return FishScript(program);
    return {};
}

}  // namespace vx::cli
