// How vxflash shows its --help: in its own words, at most 80 columns wide,
// without the parser's notes on types, ranges and defaults (each option's
// description says what it takes and what it defaults to).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace vx::cli {

// The width --help keeps to.
inline constexpr size_t kHelpColumns = 80;

// `text` broken at blanks into lines of at most `width` characters (a
// longer word stands alone on its line); each line of `text` is a
// paragraph of its own, an empty one stays.
std::vector<std::string> WrapText(const std::string& text, size_t width);

// The values an option takes when they are a fixed set ("hhu", "cradle");
// none for the others.
std::vector<std::string> OptionChoices(const CLI::Option& option);

// What --help shows after an option's names: "PORT", "hhu|cradle",
// "SECONDS"; "" for a flag and for an argument.
std::string OptionValueName(const CLI::Option& option);

// The formatter of every command's --help.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

}  // namespace vx::cli
