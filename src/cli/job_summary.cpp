/*
 * Turns ended jobs into text from their exit status, start and end times, tracker figures and, for
 * interrupted ones, the state held in `stopped`. SummaryTable first builds and measures all rows,
 * then picks a layout from the width: DETAIL beside the columns, DETAIL below the row, or each job
 * in lines of its own. Padding, wrapping and cutting all count with TextColumns, so their widths
 * agree with each other. The functions only read the jobs and return text; printing is left to the
 * caller.
 */
#include "job_summary.h"

#include <algorithm>
#include <cstdio>

#include "flash_job.h"
#include "job_evidence.h"
#include "job_view.h"
#include "user_text.h"

namespace vx::cli {

namespace {

// A status without a case of its own, kExitJobFailed included, reads as "failed".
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
std::string Written(const JobState& s) {
    std::string text = HumanBytes(static_cast<double>(s.bytesDone));
    // A job that wrote everything shows one figure, and so does one whose total is 0.
    if (s.bytesDone < s.bytesTotal) text += " of " + HumanBytes(static_cast<double>(s.bytesTotal));
    return text;
}

}  // namespace

namespace {

constexpr char kEllipsis[] = "\xe2\x80\xa6";  // "…"
// DETAIL stays beside the other columns while it has this many.
constexpr size_t kMinDetailColumns = 20;

// Whether the device may have lost part of its firmware: the transfer had
// begun.
bool WasBeingWritten(const JobState& s) {
    // The byte count keeps the answer true once the phase has moved on to Failed. The phase alone
    // counts too, since the device may announce the update before its first block is reported.
    return s.phase == Phase::Transferring || s.phase == Phase::Verifying || s.bytesDone > 0;
}

const char* PowerSentence(const JobState& s) {
    return WasBeingWritten(s) ? "the device was being written: flash it again before removing power"
                              : "nothing was written yet";
}

// `word` cut to fit `width` columns, "…" in place of its end.
std::string CutWord(const std::string& word, size_t width) {
    // TextColumns counts the mark as 2 columns, so a width of 1 gives "." and a width of 0 gives
    // an empty string.
    const size_t mark = TextColumns(kEllipsis);
    if (width < mark) return std::string(width, '.');
    std::string out;
    size_t used = 0;
    // Steps by whole UTF-8 characters: a lead byte takes its continuation bytes along, so a cut
    // can't leave half a character.
    for (size_t i = 0; i < word.size();) {
        const auto c = static_cast<unsigned char>(word[i]);
        size_t len = 1;
        if (c >= 0xC0) {
            while (i + len < word.size() && (static_cast<unsigned char>(word[i + len]) & 0xC0) == 0x80) ++len;
        }
        const size_t columns = TextColumns(word.substr(i, len));
        // Room for the mark is held back from the start: at width 10, eight ASCII letters and the
        // mark fit. The mark is added in any case, so call this only for a word that is too long.
        if (used + columns + mark > width) break;
        out.append(word, i, len);
        used += columns;
        i += len;
    }
    return out + kEllipsis;
}

}  // namespace

// Fills each line greedily. At width 10, "while verifying now" becomes three lines, since 5 + 1 +
// 9 and 9 + 1 + 3 are both over 10. Runs of spaces collapse into one, because the empty words
// between them are skipped.
std::vector<std::string> WrapWords(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        const size_t space = text.find(' ', start);
        const size_t end = space == std::string::npos ? text.size() : space;
        std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (TextColumns(word) > width) word = CutWord(word, width);
        if (!line.empty() && TextColumns(line) + 1 + TextColumns(word) > width) {
            lines.push_back(line);
            line.clear();
        }
        line += line.empty() ? word : " " + word;
    }
    // Empty text still yields one empty line, so the result is never empty; SummaryTable skips
    // such a piece.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

std::string InterruptedLine(const Job& job) {
    const JobState& s = job.stopped;
    return std::string("interrupted while ") + PhaseName(s.phase) + " (" + Written(s) + " written)";
}

std::string PowerLine(const Job& job) { return PowerSentence(job.stopped); }

std::string SummaryTable(const std::vector<std::unique_ptr<Job>>& jobs, int width) {
    // Every column as wide as its widest entry, its heading included.
    struct Row {
        std::string device, result, time, written, rate, detail;
    };
    std::vector<Row> rows;
    Row widths{"DEVICE", "RESULT", "TIME", "WRITTEN", "RATE", ""};
    // The starting widths are the lengths of the five headings above and must change with them.
    // DETAIL comes last and needs no padding, so it has no entry.
    size_t w[5] = {6, 6, 4, 7, 4};
    for (const auto& job : jobs) {
        Row r{job->label, ResultWord(job->status), "-", "-", "-", ""};
        if (job->status == kExitJobFailed || job->status == kExitCannotStart) {
            r.detail = Shown(job->failureStep);
        } else if (job->status == kExitInterrupted) {
            const JobState& s = job->stopped;
            r.detail = std::string("while ") + PhaseName(s.phase) + ": " + PowerSentence(s);
        }
        // A job that could not start keeps "-" in these cells; the narrow layout below tests for
        // that "-" to leave its figures out.
        if (job->status != kExitCannotStart) {
            r.time = Seconds(job->endedAt - job->startedAt);
            r.written = Written(job->tracker.State());
            const double rate = job->tracker.AverageRate();
            if (rate > 0) r.rate = HumanBytes(rate) + "/s";
        }
        rows.push_back(r);
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) w[i] = std::max(w[i], TextColumns(*cells[i]));
    }
    size_t detailAt = 0;
    // Each column is followed by 2 spaces. With the headings alone this is 27 + 10 = 37, so DETAIL
    // stands beside them from 57 columns up.
    for (size_t c : w) detailAt += c + 2;
    // Without a width the limit is the largest size_t, which makes the "too narrow" test below
    // false.
    const size_t limit = width > 0 ? static_cast<size_t>(width) : std::string::npos;
    // Appended piece by piece: GCC 12 at -O3 takes `"literal" + temporary`
    // for an overlapping copy and warns (-Wrestrict).
    std::string out = "\n";
    // Drops the padding after the last filled cell, so no line ends in spaces.
    auto endLine = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
    };
    if (detailAt > limit) {
        // Too narrow for the columns: each job in lines of its own, the
        // second and later indented.
        for (const auto& r : rows) {
            std::string figures = r.time == "-" ? std::string() : r.time + ", " + r.written;
            if (r.rate != "-") figures += ", " + r.rate;
            bool first = true;
            for (const std::string& part : {r.device + " " + r.result, figures, r.detail}) {
                if (part.empty()) continue;
                // A limit of 8 or more indents by 2, 4 to 7 by 1, and less by nothing, which
                // leaves WrapWords at least one column.
                const size_t indent = first ? 0 : std::min<size_t>(2, limit / 4);
                for (const auto& piece : WrapWords(part, limit - indent)) {
                    out.append(indent, ' ');
                    out += piece;
                    endLine();
                }
                first = false;
            }
        }
        return out;
    }
    // DETAIL beside the other columns when it has room there, else below
    // the row, indented.
    const bool beside = limit == std::string::npos || detailAt + kMinDetailColumns <= limit;
    auto line = [&](const Row& r) {
        const std::string* cells[5] = {&r.device, &r.result, &r.time, &r.written, &r.rate};
        for (int i = 0; i < 5; ++i) {
            out += *cells[i];
            out.append(w[i] - TextColumns(*cells[i]) + 2, ' ');
        }
        if (limit == std::string::npos) {
            out += r.detail;
            endLine();
            return;
        }
        // Neither subtraction from the limit can wrap: `detailAt` is at most the limit here, and
        // it is at least 37.
        const size_t indent = beside ? detailAt : 2;
        if (!beside) endLine();
        // Beside the columns, the first piece continues the row and takes no indent; below them,
        // the row has already ended and every piece is indented.
        bool first = beside;
        for (const auto& piece : WrapWords(r.detail, limit - indent)) {
            if (piece.empty()) continue;
            if (!first) out.append(indent, ' ');
            out += piece;
            endLine();
            first = false;
        }
        // An empty DETAIL printed no piece, so the row still needs its line end.
        if (beside && first) endLine();
    };
    widths.detail = beside ? "DETAIL" : "";
    line(widths);
    for (const auto& r : rows) line(r);
    return out;
}

// The time spans the whole job, but the rate covers only the span between the first and last block
// reports, so bytes divided by the time shown need not give the rate.
std::string ClosingLine(const Job& job) {
    std::string text = Written(job.tracker.State()) + " written in " + Seconds(job.endedAt - job.startedAt);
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
