// vxflash bundle: a copy of a program that carries a firmware image.
#pragma once

#include <string>

#include "command.h"

namespace vx::cli {

class BundleCommand final : public Command {
public:
    const char* Name() const override { return "bundle"; }
    const char* Description() const override { return "Write a copy of a program that carries a firmware image"; }
    void Define(CLI::App& command) override;
    int Run(CommandContext& context) override;

private:
    std::string m_image, m_output, m_program, m_target, m_firmware;
    bool m_force = false;
    CLI::Option* m_programOption = nullptr;
};

}  // namespace vx::cli
