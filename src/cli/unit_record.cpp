#include "unit_record.h"

#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <io.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

namespace vx::cli {

namespace {

// Control characters as "\xNN", line breaks too: a row stays one line.
std::string WithoutControls(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string Seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", s < 0 ? 0.0 : s);
    return buf;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

}  // namespace

std::string CsvField(const std::string& text) {
    const std::string plain = WithoutControls(text);
    const bool quote = plain.find_first_of(",\"") != std::string::npos ||
                       (!plain.empty() && (plain.front() == ' ' || plain.back() == ' '));
    if (!quote) return plain;
    std::string out = "\"";
    for (char c : plain) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string CsvHeader() {
    return "unit,start,end,slot,target,firmware,image,size,sha256,versions,result,confirmed,step,cause,attempts,"
           "seconds,vxflash\r\n";
}

std::string CsvRow(const UnitRecord& r) {
    const std::vector<std::string> fields = {std::to_string(r.unit),
                                             r.start,
                                             r.end,
                                             r.slot,
                                             r.target,
                                             r.firmware,
                                             r.image,
                                             std::to_string(r.size),
                                             r.sha256,
                                             Joined(r.versions),
                                             r.passed ? "pass" : "fail",
                                             r.passed ? (r.confirmed ? "verified" : "acknowledged") : "",
                                             r.step,
                                             r.cause,
                                             std::to_string(r.attempts),
                                             Seconds(r.seconds),
                                             r.version};
    std::string row;
    for (size_t i = 0; i < fields.size(); ++i) row += (i ? "," : "") + CsvField(fields[i]);
    return row + "\r\n";
}

std::string JsonUnit(const UnitRecord& r) {
    nlohmann::ordered_json j;
    j["type"] = "unit";
    j["unit"] = r.unit;
    j["start"] = r.start;
    j["end"] = r.end;
    j["slot"] = r.slot;
    j["target"] = r.target;
    j["firmware"] = r.firmware;
    j["image"] = r.image;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    j["versions"] = r.versions;
    j["result"] = r.passed ? "pass" : "fail";
    if (r.passed) j["confirmed"] = r.confirmed;
    if (!r.passed) {
        j["step"] = r.step;
        j["cause"] = r.cause;
    }
    j["attempts"] = r.attempts;
    j["seconds"] = nlohmann::ordered_json::parse(Seconds(r.seconds));
    j["vxflash"] = r.version;
    // Texts from a device are escaped already; anything else is replaced
    // rather than stopping the record.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

CsvReport::~CsvReport() {
#if defined(_WIN32)
    if (m_fd >= 0) _close(m_fd);
#else
    if (m_fd >= 0) ::close(m_fd);
#endif
}

bool CsvReport::Open(const std::string& path, std::string& error) {
    bool link = false;
    int64_t size = 0;
    const int fd = OpenRecordFile(path, error, link, size);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = fd;
    m_path = path;
    if (size == 0 && !WriteAll(CsvHeader())) {
        error = m_writeError;
        return false;
    }
    return true;
}

bool CsvReport::WriteAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
#if defined(_WIN32)
        const int n = _write(m_fd, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
#endif
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_writeError = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += static_cast<size_t>(n);
    }
#if defined(_WIN32)
    if (_commit(m_fd) != 0) {
#else
    if (::fsync(m_fd) != 0) {
#endif
        m_writeError = std::string("cannot be forced to disk: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void CsvReport::Append(const UnitRecord& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || !m_writeError.empty()) return;
    WriteAll(CsvRow(record));
}

std::string CsvReport::WriteError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeError;
}

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
#if defined(_WIN32)
    char x[4096], y[4096];
    return _fullpath(x, a.c_str(), sizeof x) && _fullpath(y, b.c_str(), sizeof y) && _stricmp(x, y) == 0;
#else
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
#endif
}

}  // namespace vx::cli
