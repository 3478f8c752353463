// What people read when the jobs have ended: a table of every device's
// result when there were several, the closing line of a single job.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vx::cli {

class Job;

// DEVICE, RESULT, TIME, WRITTEN, RATE and DETAIL of each job, after an
// empty line, every column as wide as its widest entry. DETAIL says why a
// job failed or could not start, and where an interrupted one stopped.
// With `width` > 0 no line takes more columns than that: DETAIL wraps at
// words (under its column, or below the row when the column has too little
// room), and where even the other columns do not fit, each job is told in
// lines of its own. A word too long for a line is cut, marked with "…".
std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs, int width = 0);

// `text` in lines of at most `width` columns (TextColumns), broken between
// words; a word longer than a line is cut and ends in "…".
std::vector<std::string> WrapWords(const std::string& text, size_t width);

// For a job the user interrupted: the phase it was in and what it had
// written ("interrupted while transferring (12.0 KiB of 64.0 KiB
// written)"), and whether its device may lose power ("the device was being
// written: flash it again before removing power", "nothing was written
// yet").
std::string InterruptedLine(const Job& job);
std::string PowerLine(const Job& job);

// The closing line of one device's job: what it wrote, in how long, how
// fast the transfer went, and for a job that succeeded whether the image
// was verified or acknowledged.
std::string ClosingLine(const Job& job);

}  // namespace vx::cli
