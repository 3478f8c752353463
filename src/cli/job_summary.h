// What people read when the jobs have ended: a table of every device's
// result when there were several, the closing line of a single job.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vx::cli {

class Job;

// DEVICE, RESULT, TIME, WRITTEN, RATE and DETAIL of each job, after an
// empty line, every column as wide as its widest entry.
std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs);

// The closing line of one device's job: what it wrote, in how long, how
// fast the transfer went, and for a job that succeeded whether the image
// was verified or acknowledged.
std::string ClosingLine(const Job& job);

}  // namespace vx::cli
