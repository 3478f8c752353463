/*
 * Lays out the program's help by overriding CLI11's formatter hooks. Each option and subcommand
 * goes through Row, which sets the name in a 30-column left part and the wrapped description
 * beside it, while descriptions and footers are wrapped over the full width. What follows an
 * option's name comes from OptionValueName, which tries the option's own text, its type name, its
 * fixed choices and last its long name. Nothing is kept between calls: the text is worked out from
 * the CLI11 objects passed in.
 */
#include "help_format.h"

#include <algorithm>
#include <sstream>

namespace vx::cli {

namespace {

// The left column: the names of an option or a command, then its words.
constexpr size_t kNameColumn = 30;

// Type names the parser gives values by itself: never shown.
bool IsParserTypeName(const std::string& name) {
    return name.empty() || name == "TEXT" || name == "INT" || name == "UINT" || name == "FLOAT" || name == "NUMBER" ||
           name == "BOOLEAN" || name == "ENUM";
}

// `name` in the left column and `text` wrapped beside it; on a line of its
// own when the name fills the column.
std::string Row(const std::string& name, const std::string& text) {
    std::string out = "  " + name;
    // The text gets 80 - 30 = 50 columns. WrapText gives no lines for an empty text and one empty
    // line for a text of blanks; both end the row after the name, without padding.
    const std::vector<std::string> lines = WrapText(text, kHelpColumns - kNameColumn);
    if (lines.empty() || (lines.size() == 1 && lines[0].empty())) return out + "\n";
    // The two leading blanks count: a name of 27 characters leaves one blank before the text, one
    // of 28 fills the column and sends the text to the next line.
    if (out.size() >= kNameColumn) {
        out += "\n" + std::string(kNameColumn, ' ');
    } else {
        out += std::string(kNameColumn - out.size(), ' ');
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n" + std::string(kNameColumn, ' ');
        out += lines[i];
    }
    return out + "\n";
}

std::string Wrapped(const std::string& text) {
    std::string out;
    for (const auto& line : WrapText(text, kHelpColumns)) out += line + "\n";
    return out;
}

class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter() {
        label("SUBCOMMAND", "COMMAND");
        label("Positionals", "Arguments");
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string text = app->get_description();
        return text.empty() ? std::string() : Wrapped(text);
    }
    std::string make_footer(const CLI::App* app) const override {
        const std::string text = app->get_footer();
        return text.empty() ? std::string() : Wrapped(text);
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        return Row(sub->get_name(), sub->get_description());
    }
    std::string make_option(const CLI::Option* opt, bool isPositional) const override {
        return Row(make_option_name(opt, isPositional) + make_option_opts(opt), make_option_desc(opt));
    }
    // Takes the place of CLI11's own version, which would add its notes; make_option joins the
    // result to the names before Row measures them, so the value name counts towards the left
    // column.
    std::string make_option_opts(const CLI::Option* opt) const override {
        const std::string value = OptionValueName(*opt);
        return value.empty() ? std::string() : " " + value;
    }
    std::string make_option_usage(const CLI::Option* opt) const override {
        const std::string name = opt->get_name(true, false);
        return opt->get_required() ? name : "[" + name + "]";
    }
};

}  // namespace

std::vector<std::string> WrapText(const std::string& text, size_t width) {
    std::vector<std::string> out;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        // A paragraph's own indent starts each of its lines.
        const size_t indent = std::min(paragraph.find_first_not_of(' '), paragraph.size());
        const std::string lead(indent, ' ');
        // For a paragraph of blanks only, the search finds nothing and the minimum cuts indent
        // down to the paragraph's size, so substr gets a valid position and there are no words to
        // read.
        std::istringstream words(paragraph.substr(indent));
        std::string line = lead, word;
        bool empty = true;
        while (words >> word) {
            // The indent counts towards the width, as it is part of line. With width 10, "abcd"
            // takes a five-letter word (4 + 1 + 5 = 10) but not one of six. The first word of a
            // line is never tested, so a word longer than the width cannot loop or leave an empty
            // line.
            if (!empty && line.size() + 1 + word.size() > width) {
                out.push_back(line);
                line = lead;
                empty = true;
            }
            line += (empty ? "" : " ") + word;
            empty = false;
        }
        // A paragraph without words gives a truly empty line, not its indent as trailing blanks.
        out.push_back(empty ? std::string() : line);
    }
    // getline reports no line after a final line feed, so the empty one is added here: "a\n"
    // becomes "a" and "".
    if (!text.empty() && text.back() == '\n') out.push_back({});
    return out;
}

std::vector<std::string> OptionChoices(const CLI::Option& option) {
    // A fixed set, as the parser's check names it: "TEXT:{hhu,cradle}".
    const std::string type = option.get_type_name();
    const size_t open = type.find(":{");
    if (open == std::string::npos || type.back() != '}') return {};
    std::vector<std::string> out;
    // For "TEXT:{hhu,cradle}" open is 4 and the size 17: the list starts at 6 and is 17 - 4 - 3 =
    // 10 characters long, "hhu,cradle".
    std::istringstream items(type.substr(open + 2, type.size() - open - 3));
    for (std::string item; std::getline(items, item, ',');) out.push_back(item);
    return out;
}

std::string OptionValueName(const CLI::Option& option) {
    if (!option.get_option_text().empty()) return option.get_option_text();
    if (!option.nonpositional() || option.get_items_expected_max() == 0) return {};  // an argument, a flag
    const std::string type = option.get_type_name();
    // Only the part before a colon names the type: "FILE" is returned as it is, while
    // "TEXT:{hhu,cradle}" gives "TEXT", a parser type, and goes on to the choices.
    const std::string base = type.substr(0, type.find(':'));
    if (!IsParserTypeName(base)) return base;
    const std::vector<std::string> choices = OptionChoices(option);
    if (!choices.empty()) {
        std::string out;
        for (const auto& c : choices) out += (out.empty() ? "" : "|") + c;
        return out;
    }
    // Last resort, the long name in capitals: expect-sha256 becomes EXPECT_SHA256. Only a to z are
    // changed, so the locale plays no part.
    std::string name = option.get_lnames().empty() ? option.get_name() : option.get_lnames().front();
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return name;
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() {
    return std::make_shared<HelpFormatter>();
}

}  // namespace vx::cli
