/*
 * Opens a regular file for appending and adds JSON lines to it, each stamped with the time.
 * LogFile::Open leaves the checks to OpenRecordFile and takes over the descriptor, which the
 * destructor closes. Write and Sync share m_writeError: once either has failed, both do nothing
 * more, so the record ends at the first failure instead of going on past a gap. Without an open
 * file they do nothing either.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#if defined(_WIN32)
#include <io.h>

#include <filesystem>
#include <system_error>
#else
#include <unistd.h>
#endif

namespace vx::cli {

#if !defined(_WIN32)
namespace {

// Tells only a folder apart; a FIFO, a socket or a device gets the general wording.
std::string WhatIsThere(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory";
    return "not a regular file";
}

}  // namespace
#endif

LogFile::~LogFile() {
#if defined(_WIN32)
    if (m_fd >= 0) _close(m_fd);
#else
    if (m_fd >= 0) ::close(m_fd);
#endif
}

int OpenRecordFile(const std::string& path, std::string& error, bool& refusedLink, int64_t& size) {
    // Set before anything can fail, so a caller that tries a second path does not see the answer
    // for the first.
    refusedLink = false;
    size = 0;
#if defined(_WIN32)
    // No flag there that refuses a link as it opens: asked beforehand.
    std::error_code ec;
    if (std::filesystem::symlink_status(std::filesystem::path(path), ec).type() ==
        std::filesystem::file_type::symlink) {
        refusedLink = true;
        error = "is a symbolic link";
        return -1;
    }
    struct _stat64 st {};
    // A missing path makes _stat64 fail and goes on, so that _open can create the file.
    if (_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) != _S_IFREG) {
        error = (st.st_mode & _S_IFMT) == _S_IFDIR ? "is a directory" : "not a regular file";
        return -1;
    }
    const int fd =
        _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Asks the descriptor what was really opened, and fills `st` for the size returned below.
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        error = "not a regular file";
        return -1;
    }
#else
    // Non-blocking, so that a FIFO without a reader is refused at once
    // rather than waited on; no controlling terminal from a tty. A link in
    // the last place is not followed: whoever may make it there would have
    // the record (as root, any file) appended to, or made, where it points.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // Saved first, as the lstat and stat below may overwrite errno.
        const int e = errno;
        struct stat st {};
        // ELOOP also comes from too many links earlier in the path, so lstat confirms that the
        // last part is the link.
        if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            refusedLink = true;
            error = "is a symbolic link";
        } else if ((e == ENXIO || e == EISDIR || e == ENODEV || e == EWOULDBLOCK) && ::stat(path.c_str(), &st) == 0) {
            // For instance, ENXIO from a FIFO without a reader or EISDIR from a folder: naming
            // what is there says more than the system's error text.
            error = WhatIsThere(st.st_mode);
        } else {
            error = std::strerror(e);
        }
        return -1;
    }
    struct stat st {};
    // A FIFO that has a reader, or a terminal, opens without an error and is caught only here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = ::fstat(fd, &st) == 0 ? WhatIsThere(st.st_mode) : std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Only the opening needed O_NONBLOCK. Write does not wait on EAGAIN but would keep it as a
    // failure.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    size = static_cast<int64_t>(st.st_size);
    return fd;
}

bool LogFile::Open(const std::string& path, std::string& error) {
    int64_t size = 0;
    // Opened outside the lock, so a slow file system does not hold up the other methods; only the
    // handover below is locked.
    const int fd = OpenRecordFile(path, error, m_refusedLink, size);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = fd;
    m_path = path;
    return true;
}

bool LogFile::IsFile(const std::string& path) const {
    if (m_fd < 0 || path.empty()) return false;
#if defined(_WIN32)
    // No inode numbers there: the same name, as the system compares them.
    char a[4096], b[4096];
    return _fullpath(a, m_path.c_str(), sizeof a) && _fullpath(b, path.c_str(), sizeof b) && _stricmp(a, b) == 0;
#else
    struct stat mine {
    }, theirs{};
    // Inode numbers are unique only within one device, so both must match. stat follows links, so
    // a symbolic or hard link to the record counts as the record; a missing path does not.
    return ::fstat(m_fd, &mine) == 0 && ::stat(path.c_str(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
           mine.st_ino == theirs.st_ino;
#endif
}

void LogFile::Write(const std::string& jsonLine) {
    const std::string line = WithTime(jsonLine, UtcTimestamp());
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || !m_writeError.empty()) return;
    size_t done = 0;
    // A write may take only part of the line: if 60 of 100 bytes went, the next turn sends the
    // other 40.
    while (done < line.size()) {
#if defined(_WIN32)
        const int n = _write(m_fd, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
#endif
        if (n < 0 && errno == EINTR) continue;
        // 0 counts as a failure too, since trying again could loop for ever.
        if (n <= 0) {
            m_writeError = n < 0 ? std::strerror(errno) : "nothing written";
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void LogFile::Sync() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || !m_writeError.empty()) return;
#if defined(_WIN32)
    if (_commit(m_fd) != 0) m_writeError = std::string("cannot be forced to disk: ") + std::strerror(errno);
#else
    if (::fsync(m_fd) != 0) m_writeError = std::string("cannot be forced to disk: ") + std::strerror(errno);
#endif
}

std::string LogFile::WriteError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeError;
}

std::string UtcTimestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    long millis = static_cast<long>(ms % 1000);
    // Division rounds toward zero, so -1 ms gives 0 s and -1 ms; this makes it -1 s and 999 ms,
    // the last millisecond of 1969.
    if (millis < 0) {  // before 1970
        millis += 1000;
        --secs;
    }
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &secs);
#else
    // gmtime would return a buffer shared between threads; this one fills our own.
    gmtime_r(&secs, &tm);
#endif
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

std::string WithTime(const std::string& jsonLine, const std::string& time) {
    // Text that does not start an object is passed on unchanged, without a time.
    if (jsonLine.empty() || jsonLine[0] != '{') return jsonLine;
    // {"a":1} becomes {"time":"T","a":1}, while {} must become {"time":"T"} without a comma.
    // `time` is put in unescaped, so it must hold no quote or backslash.
    const bool empty = jsonLine.size() >= 2 && jsonLine[1] == '}';
    return "{\"time\":\"" + time + "\"" + (empty ? "" : ",") + jsonLine.substr(1);
}

}  // namespace vx::cli
