// The record of one unit a station flashed: what went in, how it ended, and
// its two forms, a CSV row (--report) and a JSON line (--json, --log).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vx::cli {

struct UnitRecord {
    int unit = 0;       // 1, 2, ... in the order the units started
    std::string start;  // UTC, ISO 8601 with milliseconds
    std::string end;
    std::string slot;      // the port or the cradle's interface path
    std::string target;    // "hhu" or "cradle"
    std::string firmware;  // "app" or "loader"
    std::string image;     // the image's name
    uint64_t size = 0;
    std::string sha256;
    std::vector<std::string> versions;  // every version text the device sent, as shown
    bool passed = false;
    bool confirmed = false;  // passed, and the device itself confirmed the image
    std::string step;        // failure step's code ("" when passed)
    std::string cause;       // the failure in words ("" when passed)
    int attempts = 0;
    double seconds = 0;   // from the first attempt's start to the last one's end
    std::string version;  // this program's
};

// One field as RFC 4180 wants it: quoted when it holds a comma, a quote, a
// line break or a leading/trailing blank, quotes doubled. Control
// characters other than the line breaks are escaped ("\xNN") first, so a
// row is one line.
std::string CsvField(const std::string& text);
// The header line and one unit's row, each ending in "\r\n".
std::string CsvHeader();
std::string CsvRow(const UnitRecord& record);
// The unit's JSON line ("type":"unit"), ending in '\n'.
std::string JsonUnit(const UnitRecord& record);

// The CSV report: appended to, its header written once (when the file is
// empty), every row forced to disk before Append returns. Only a regular
// file will do.
class CsvReport {
public:
    CsvReport() = default;
    ~CsvReport();
    CsvReport(const CsvReport&) = delete;
    CsvReport& operator=(const CsvReport&) = delete;

    // False with the cause in `error`.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_fd >= 0; }
    // Appends and syncs the row. The first failure is kept and nothing is
    // written after it; the station goes on.
    void Append(const UnitRecord& record);
    std::string WriteError() const;
    const std::string& Path() const { return m_path; }

private:
    bool WriteAll(const std::string& text);

    mutable std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    std::string m_writeError;
};

// Whether `a` and `b` name the same existing file (under any name).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace vx::cli
