// vxsim: the simulated cradle on a pseudo-terminal, in real time. It prints
// the path of the terminal's device side, which a flasher opens as its serial
// port, and answers there as the cradle and its handheld unit do (the session
// loop is the PtyCradle's: sim/pty_cradle.h).
#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include "sim/cradle_faults.h"
#include "sim/image_file_sink.h"
#include "sim/pty_cradle.h"
#include "sim/terminal_link.h"
#include "platform/std_streams.h"

namespace {

// The handler and the run loop share only this flag. Its type is one that a signal handler may
// write while other code reads it. It goes from 0 to 1 and is never set back, so one stop signal
// is enough.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!vx::EnsureStandardStreams()) return 1;
    CLI::App app{"Simulated cradle (with a handheld unit behind it) on a pseudo-terminal."};
    vx::sim::SimOptions options;
    std::string imageOut, linkPath, wordsText;
    std::vector<std::string> faults;
    bool once = false;
    // Each add_option ties an option to a variable by reference and parse() fills it in, so a
    // value stored beforehand is the default when the option is left out.
    app.add_option("--image-out", imageOut,
                   "After each complete job, write the image the device assembled to this file: the announced "
                   "size, always whole 256-byte blocks, so an image whose size is not a multiple of 256 ends with "
                   "the host's fill bytes (compare the first SIZE bytes)")
        ->type_name("FILE");
    app.add_option("--link", linkPath,
                   "Also make a symbolic link to the terminal at this path (only a link to a pseudo-terminal "
                   "that is there already is replaced)")
        ->type_name("PATH");
    app.add_flag("--once", once, "Exit after the first complete job");
    bool pace = false;
    app.add_flag("--pace", pace,
                 "A paced line: every byte, in both directions, takes the time the wire would take at the line's "
                 "current speed (10 bits a byte), so a job takes as long as on a real line, speed switches "
                 "included");
    uint32_t adapterLatencyMs = 0;
    app.add_option("--adapter-latency", adapterLatencyMs,
                   "A USB serial adapter's latency timer between the line and the host: the device's bytes reach the "
                   "host when 62 of them are waiting or MS milliseconds after the first of them (16: an FTDI "
                   "adapter as it comes, 1: one whose driver was asked for low latency); 0: none")
        ->type_name("MS")
        ->check(CLI::Range(0, 255))
        ->capture_default_str();
    app.add_option("--handshake-words", wordsText, "Six hexadecimal words the device expects (set 1, then set 2)");
    app.add_option("--ready-delay", options.readyDelayMs, "Milliseconds before the handheld unit sends \"U\"");
    app.add_option("--verify-delay", options.verifyDelayMs, "Milliseconds the handheld unit takes to verify");
    app.add_option("--reply-delay", options.replyDelayMs, "Milliseconds before an ordinary answer");
    app.add_option("--cradle-version", options.cradleLoaderVersion, "Version text of the cradle's loader");
    app.add_option("--hhu-version", options.hhuVersion, "Version text of the handheld unit");
    std::string reports = "padded";
    app.add_option("--reports", reports,
                   "How version reports (\"P\", length, text) are sent: padded with zero bytes to the host's read "
                   "(the handheld unit's to 32 bytes, the cradle's to 50), or compact, so that the unit's \"U\" "
                   "can follow its text at once")
        ->check(CLI::IsMember({"padded", "compact"}))
        ->capture_default_str();
    app.add_flag("--pad-texts", options.padTexts,
                 "Pad the cradle's plain version texts (BIOS, loader) with zero bytes to the host's 50-byte read");
    app.add_option("--fault", faults,
                   "Inject a fault (repeatable): packet-mode | silent:STEP | reply:STEP=BYTES | delay:STEP=MS | "
                   "reject:FRAME[xCOUNT] | reject-byte:BYTE | restart:FRAMES | mute-after:FRAMES. STEP: entry "
                   "bios-version job-echo "
                   "version handshake1 handshake2 handshake3 confirm-echo hhu-version ready size verify. BYTES: "
                   "none, characters, or 0xNN joined by '+'.");
    // Times on a pseudo-terminal are when this program got round to reading,
    // not when the bytes were written: no switching window by default.
    options.switchTimeMs = 0;
    // The 0 stored above comes before the parse, so a --switch-time on the command line still
    // wins.
    app.add_option("--switch-time", options.switchTimeMs,
                   "Milliseconds the device is deaf after a line-speed code (real time: keep it well under 50)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every other parse error is a usage
        // error (exit 2), as for the faults below.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // IsMember lets through only the two words, so anything but "padded" is "compact" here.
    options.padReports = reports == "padded";
    // Words given by hand are parsed here and LoadHandshakeWords is then not called. An empty
    // --handshake-words counts as not given and falls through to the loading below.
    if (!wordsText.empty() && !vx::ParseHandshakeWords(wordsText, options.words)) {
        std::cerr << "vxsim: --handshake-words needs six hexadecimal words\n";
        return 2;
    }
    if (wordsText.empty()) {
        std::string error;
        if (!vx::LoadHandshakeWords(options.words, error)) {
            std::cerr << "vxsim: " << error << "\n";
            return 2;
        }
    }
    // Faults go into the same options, in command line order, once the plain options are parsed.
    // The first that does not parse ends the run with 2, before a terminal is opened.
    for (const auto& f : faults) {
        std::string error;
        if (!vx::sim::ParseFault(f, options, error)) {
            std::cerr << "vxsim: " << error << "\n";
            return 2;
        }
    }
    // Memory stays flat whatever the image: no record of every byte, and the
    // image goes straight to its file.
    options.recordReceived = false;
    options.keepImages = false;

    // The options have to be final by here, since the cradle is constructed from them; pacing and
    // adapter latency are set separately, before Open.
    vx::sim::PtyCradle cradle(options);
    cradle.SetPaced(pace);
    cradle.SetAdapterLatency(adapterLatencyMs);
    std::string error;
    if (!cradle.Open(&error)) {
        std::cerr << "vxsim: " << error << "\n";
        return 1;
    }
    // Made only after Open, because the link needs the terminal's path. A nonzero status from Make
    // becomes the exit status.
    vx::sim::TerminalLink link;
    if (!linkPath.empty()) {
        if (const int status = link.Make(linkPath, cradle.SlavePath())) return status;
    }

    // The stop signals are let through only while waiting, so that none is
    // missed between a look at the flag and the wait.
    struct sigaction sa {};
    // The zeroed structure leaves SA_RESTART off, so a wait interrupted by a stop signal returns
    // instead of being resumed, and the flag gets looked at.
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a pipe whose reader has gone then fails with an error instead of killing the
    // process, which would skip the removal of the link below.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking also saves the previous mask in waitMask. The two sigdelset calls then take the
    // stop signals out of it, in case they were already blocked when the program started. A signal
    // that comes between waits stays pending and is delivered as soon as waitMask is in force.
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    // Printed only once the terminal is open, the link made and the handlers installed, so a
    // script that reads this line can open the path or send a stop signal at once. std::endl
    // flushes, without which the line could sit in the buffer when standard output is a pipe.
    std::cout << (linkPath.empty() ? cradle.SlavePath() : linkPath) << std::endl;

    std::unique_ptr<vx::sim::ImageFileSink> sink;
    if (!imageOut.empty()) {
        sink = std::make_unique<vx::sim::ImageFileSink>(imageOut);
        // The model gets a plain pointer and main keeps the ownership, so the sink has to live for
        // as long as Run can deliver an image.
        cradle.Model().SetImageSink(sink.get());
    }
    // Only a failed image write changes this. Rejected frames and CRC errors are reported but
    // leave the exit status at 0.
    int rc = 0;
    vx::sim::PtyCradle::RunOptions run;
    run.once = once;
    // The run gets pointers to the mask and the flag, and the callback below captures by
    // reference, so all of these must outlive Run.
    run.waitMask = &waitMask;
    run.stop = &g_stop;
    // Called with the record of each job. A write failure sets rc to 1 for good: a later job that
    // is written well does not put it back to 0.
    run.jobDone = [&](const vx::sim::JobRecord& job) {
        if (sink) {
            if (const int failure = sink->TakeFailure()) {
                std::cerr << "vxsim: --image-out " << imageOut << ": " << std::strerror(failure) << "\n";
                rc = 1;
            }
        }
        // Microseconds to seconds, counted from the moment the size was taken, so the dialogue
        // before it is left out: 2000000 to 5500000 gives 3.5 s.
        const double transfer = static_cast<double>(job.completedAtUs - job.sizeTakenAtUs) / 1e6;
        // Job reports go to standard error, so that a script reading the path from standard output
        // finds nothing else mixed in.
        std::cerr << "vxsim: job '" << job.command << "' at " << job.baud << " baud: " << job.imageSize << " bytes in "
                  << job.framesAccepted << " frames, " << job.framesRejected << " rejected, " << job.crcErrors
                  << " CRC errors, transfer " << transfer << " s\n";
    };
    // Returns when the run is over, after a job with --once or after a stop signal. The link is
    // removed before the cradle is stopped, so the name goes before the terminal it leads to.
    cradle.Run(run);
    link.Remove();
    cradle.Stop();
    return rc;
}
