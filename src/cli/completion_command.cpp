/*
 * Checks a shell name and prints the completion script for it, made from the whole program's
 * definition; Define binds the argument to m_shell, which Run reads after parsing.
 */
#include "completion_command.h"

#include "completion.h"

namespace vx::cli {

void CompletionCommand::Define(CLI::App& completion) {
    // The accepted names come from CompletionShells(), so parsing rejects a shell that has no
    // script before Run is reached.
    completion.add_option("SHELL", m_shell, "bash, zsh or fish")->required()->check(CLI::IsMember(CompletionShells()));
    completion.footer(
        "The script completes the commands, their options and values, and after --com and --device the serial "
        "ports and the cradles present.\n"
        "Examples:\n"
        "  vxflash completion bash > ~/.local/share/bash-completion/completions/vxflash\n"
        "  vxflash completion zsh > ~/.zsh/functions/_vxflash\n"
        "  vxflash completion fish > ~/.config/fish/completions/vxflash.fish\n"
        "  source <(vxflash completion bash)");
}

int CompletionCommand::Run(CommandContext& context) {
    context.io.out(CompletionScript(context.app, m_shell));
    return kExitSuccess;
}

}  // namespace vx::cli
