#include "job_summary.h"

#include <algorithm>
#include <cstdio>

#include "flash_job.h"
#include "job_evidence.h"
#include "user_text.h"

namespace vx::cli {

namespace {

std::string Pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

const char* ResultWord(int status) {
    switch (status) {
        case kExitSuccess:
            return "success";
        case kExitCannotStart:
            return "not started";
        case kExitInterrupted:
            return "interrupted";
        default:
            return "failed";
    }
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// What a job wrote: "64.0 KiB", or "12.0 KiB of 64.0 KiB" when it stopped
// short.
std::string Written(const JobTracker& tracker) {
    const JobState& s = tracker.State();
    std::string text = HumanBytes(static_cast<double>(s.bytesDone));
    if (s.bytesDone < s.bytesTotal) text += " of " + HumanBytes(static_cast<double>(s.bytesTotal));
    return text;
}

}  // namespace

std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs) {
    // Every column as wide as its widest entry, its heading included.
    struct Row {
        std::string device, result, time, written, rate, detail;
    };
    std::vector<Row> rows;
    Row widths{"DEVICE", "RESULT", "TIME", "WRITTEN", "RATE", ""};
    size_t w[5] = {6, 6, 4, 7, 4};
    for (const auto& job : jobs) {
        Row r{job->label, ResultWord(job->status),
              "-",        "-",
              "-",        job->status == kExitJobFailed ? Shown(job->failureStep) : ""};
        if (job->status != kExitCannotStart) {
            r.time = Seconds(job->endedAt - job->startedAt);
            r.written = Written(job->tracker);
            const double rate = job->tracker.AverageRate();
            if (rate > 0) r.rate = HumanBytes(rate) + "/s";
        }
        rows.push_back(r);
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) w[i] = std::max(w[i], cells[i]->size());
    }
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + temporary`
    // for an overlapping copy and warns (-Wrestrict).
    std::string out = "\n";
    auto line = [&](const Row& r) {
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) {
            out += Pad(*cells[i], w[i]);
            out += "  ";
        }
        out += r.detail;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    };
    widths.detail = "DETAIL";
    line(widths);
    for (const auto& r : rows) line(r);
    return out;
}

std::string ClosingLine(const Job& job) {
    std::string text = Written(job.tracker) + " written in " + Seconds(job.endedAt - job.startedAt);
    const double rate = job.tracker.AverageRate();
    if (rate > 0) text += ", transfer at " + HumanBytes(rate) + "/s";
    // Which bytes: the image's SHA-256, shortened.
    if (const std::string sha = ShortSha256(job.Settings()); !sha.empty()) text += ", image sha256 " + sha;
    if (job.Result() == 1) {
        text += job.Confirmed() ? "; verified: the handheld unit confirmed the image"
                                : "; acknowledged: the device took every block (it does not confirm the whole image)";
    }
    return text;
}

}  // namespace vx::cli
