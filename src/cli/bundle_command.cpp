/*
 * Turns the bundle command line into one WriteBundle call and the outcome into an exit status.
 * Define ties the options to members, which the parser fills before Run reads them, so one object
 * must serve both and outlive the parse. Run rules out empty paths and settles which program is
 * copied; the files themselves are checked in WriteBundle.
 */
#include "bundle_command.h"

#include "bundle.h"
#include "user_text.h"

namespace vx::cli {

void BundleCommand::Define(CLI::App& bundle) {
    bundle.add_option("IMAGE", m_image, "The firmware image to carry")->required()->type_name("FILE");
    bundle.add_option("-o,--output", m_output, "The file to write")->required()->type_name("FILE");
    m_programOption =
        bundle.add_option("--program", m_program, "The program to copy (default: this one)")->type_name("FILE");
    bundle.add_flag("--force", m_force, "Replace OUTPUT if it exists");
    bundle.add_option("--target", m_target, "Record the device the image is for: the handheld unit or the cradle")
        ->check(CLI::IsMember({"hhu", "cradle"}));
    bundle.add_option("--firmware", m_firmware, "Record the kind of firmware in the image")
        ->check(CLI::IsMember({"app", "loader"}));
    bundle.footer(
        "Running the copy's flash command without IMAGE flashes the image it carries.\n"
        "The trailer's name field records the image's file name, its SHA-256 and, when given, --target and\n"
        "--firmware: the copy's flash uses them when those options are left out, refuses (exit 2) when they are\n"
        "given and differ (unless --force), and refuses (exit 3) an image whose SHA-256 is not the one recorded.\n"
        "Examples:\n  vxflash bundle app-v2.bin -o vxflash-app-v2 --target cradle --firmware app\n"
        "  vxflash bundle app-v2.bin -o dialog-app-v2 --program /usr/bin/vxflash-gui");
}

int BundleCommand::Run(CommandContext& context) {
    // As for flash: an empty value (an unset variable) is no name.
    if (m_image.empty()) return context.Usage("bundle: IMAGE: empty path");
    if (m_output.empty()) return context.Usage("bundle: --output: empty path");
    // m_program is empty both without --program and with an empty value; only the option's count
    // tells them apart, so an unset variable does not silently copy this program.
    if (m_programOption->count() > 0 && m_program.empty()) {
        return context.Usage("bundle: --program: empty path (leave it out to copy this program)");
    }
    std::string program = m_program.empty() ? context.platform.SelfExecutablePath() : m_program;
    if (program.empty()) return context.Usage("bundle: this program's own path is unknown; name it with --program");
    std::string error;
    // A refused file, such as an existing output without --force, ends with kExitCannotStart and
    // not as a usage error. An empty target or firmware records nothing.
    if (!WriteBundle({program, m_image, m_output, m_force}, error, {m_target, m_firmware})) {
        context.io.err("vxflash: " + Visible(error) + "\n");
        return kExitCannotStart;
    }
    context.io.err("vxflash: wrote " + Visible(m_output) + "\n");
    return kExitSuccess;
}

}  // namespace vx::cli
