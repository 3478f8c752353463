// Standard descriptors for command-line programs.
#pragma once

namespace vx {

// Makes sure standard input, output and error are open, opening /dev/null
// (the null device) on each that is closed. Without this a program started
// with a closed descriptor hands that number to the next file it opens (an
// image, a serial line), and what it prints lands in that file. Call it
// first thing in main(), before anything opens a file. False when a closed
// descriptor could not be filled; the caller should then stop.
bool EnsureStandardStreams();

}  // namespace vx
