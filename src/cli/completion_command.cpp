#include "completion_command.h"

#include "completion.h"

namespace vx::cli {

void CompletionCommand::Define(CLI::App& completion) {
    completion.group("");  // hidden from --help and from the scripts
    completion.add_option("SHELL", m_shell, "bash, zsh or fish")->required()->check(CLI::IsMember(CompletionShells()));
}

int CompletionCommand::Run(CommandContext& context) {
    context.io.out(CompletionScript(context.app, m_shell));
    return kExitSuccess;
}

}  // namespace vx::cli
