// Shell completion for vxflash, made from the command line's own definition
// (the CLI11 app), so that it offers exactly the commands and options that
// the program takes.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace vx::cli {

// The shells there is a script for: "bash", "zsh" and "fish".
const std::vector<std::string>& CompletionShells();

// The completion script for `shell` (one of CompletionShells()): every
// command that --help lists, with its options; the values of options with a
// fixed set of values; file names where a file or a device is asked for.
std::string CompletionScript(const CLI::App& app, const std::string& shell);

}  // namespace vx::cli
