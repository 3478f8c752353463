// vxflash completion SHELL: the shell's completion script, made from the
// command line's own definition.
#pragma once

#include <string>

#include "command.h"

namespace vx::cli {

class CompletionCommand final : public Command {
public:
    const char* Name() const override { return "completion"; }
    const char* Description() const override { return "Print the completion script for a shell"; }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;

private:
    std::string m_shell;
};

}  // namespace vx::cli
