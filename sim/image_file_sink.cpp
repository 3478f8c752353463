/*
 * Streams an image into a temporary file beside the destination and renames it into place once the
 * transfer completes without error. An abandoned or failed transfer leaves the existing
 * destination untouched. EndImage passes the error met on the way to TakeFailure.
 */
#include "sim/image_file_sink.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vx::sim {

namespace {

// The mask can only be read by setting it, hence the second call. With 027, EndImage gives the
// file mode 0640.
mode_t Umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

}  // namespace

void ImageFileSink::BeginImage(uint64_t) {
    Discard();
    std::string name = m_path + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0 || !(m_file = ::fdopen(fd, "wb"))) {
        // Saved first: close and unlink may change errno.
        m_error = errno;
        if (fd >= 0) ::close(fd);
        if (fd >= 0) ::unlink(name.c_str());
        return;
    }
    m_partPath = name;
    std::setvbuf(m_file, nullptr, _IOFBF, 1 << 16);
    m_error = 0;
}

void ImageFileSink::ImageBytes(uint64_t, const uint8_t* data, size_t count) {
    if (m_file && std::fwrite(data, 1, count, m_file) != count && !m_error) m_error = errno ? errno : EIO;
}

void ImageFileSink::EndImage(bool complete) {
    if (!complete) {
        Discard();
        return;
    }
    if (!m_file) {
        m_failed = m_error ? m_error : EIO;
        return;
    }
    ::fchmod(::fileno(m_file), 0644 & ~Umask());
    // Closing flushes the last buffered bytes, so a full disk may show only here, before the
    // rename.
    if (std::fclose(m_file) != 0 && !m_error) m_error = errno;
    m_file = nullptr;
    if (!m_error && ::rename(m_partPath.c_str(), m_path.c_str()) != 0) m_error = errno;
    if (m_error) ::unlink(m_partPath.c_str());
    m_partPath.clear();
    m_failed = m_error;
    m_error = 0;
}

int ImageFileSink::TakeFailure() {
    return std::exchange(m_failed, 0);
}

void ImageFileSink::Discard() {
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    if (!m_partPath.empty()) ::unlink(m_partPath.c_str());
    m_partPath.clear();
}

}  // namespace vx::sim
