// The record that --log keeps: every JSON line of every job, each with the
// time it was made, appended to a file that is never truncated.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace vx::cli {

// Opens `path` for appending as a record (the --log file, the station's
// report): made with mode 0600 when missing; only a regular file will do (a
// FIFO, a folder or a device is refused at once, nothing waits for a
// reader), and a symbolic link as the last part of the path is never
// followed (`refusedLink` says so). The descriptor and the file's size, or
// -1 with the cause in `error`.
int OpenRecordFile(const std::string& path, std::string& error, bool& refusedLink, int64_t& size);

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens `path` for appending, made with mode 0600 when missing. Only a
    // regular file will do: a FIFO, a folder or a device is refused at once
    // (nothing waits for a reader), and so is a symbolic link as the last
    // part of the path (it is never followed, nor its target made). False
    // with the cause in `error`.
    bool Open(const std::string& path, std::string& error);
    // Whether the last Open refused `path` because it is a symbolic link.
    bool RefusedLink() const { return m_refusedLink; }
    bool IsOpen() const { return m_fd >= 0; }
    // Whether the open record is the file at `path` (under any name).
    bool IsFile(const std::string& path) const;

    // Appends `jsonLine` (one JSON object and its '\n') with a "time" field
    // added. The first failure to write is kept, and nothing is written
    // after it; the job goes on.
    void Write(const std::string& jsonLine);
    // Forces what was written to disk; a failure is kept as a write
    // failure is.
    void Sync();
    // The first write failure ("" if none).
    std::string WriteError() const;

private:
    mutable std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    std::string m_writeError;
    bool m_refusedLink = false;
};

// The moment now as UTC ISO-8601 with milliseconds: "2026-12-16T15:36:41.123Z".
std::string UtcTimestamp();
// `jsonLine` with `"time":"<time>"` as its first field.
std::string WithTime(const std::string& jsonLine, const std::string& time);

}  // namespace vx::cli
