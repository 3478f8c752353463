#include "engine/firmware_file.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "transport/platform.h"

namespace {

bool SeekTo(FILE* fp, int64_t offset, int whence = SEEK_SET) {
#if defined(_WIN32)
    return _fseeki64(fp, offset, whence) == 0;
#else
    return fseeko(fp, static_cast<off_t>(offset), whence) == 0;
#endif
}

int64_t Tell(FILE* fp) {
#if defined(_WIN32)
    return _ftelli64(fp);
#else
    return static_cast<int64_t>(ftello(fp));
#endif
}

}  // namespace

CFirmwareFile::CFirmwareFile(vx::IPlatform* platform)
    : m_platform(platform ? platform : &vx::SystemPlatform()) {}

CFirmwareFile::~CFirmwareFile() { Close(); }

int CFirmwareFile::Open(const std::string& path) {
    return path.empty() ? OpenEmbedded() : OpenFile(path);
}

FILE* CFirmwareFile::OpenRegular(const std::string& path, int64_t& length) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec) || ec) return nullptr;
    // Read-only: nothing is ever written to an image.
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) return nullptr;
    // The length of what was opened, not of whatever the path names by now.
    if (!SeekTo(fp, 0, SEEK_END) || (length = Tell(fp)) < 0 || !SeekTo(fp, 0)) {
        std::fclose(fp);
        return nullptr;
    }
    return fp;
}

int CFirmwareFile::OpenFile(const std::string& path) {
    if (m_bOpen) return 1;
    int64_t length = 0;
    FILE* fp = OpenRegular(path, length);
    if (!fp) return 0;
    if (length > kMaxImageSize) {
        std::fclose(fp);
        return 0;
    }
    m_fp = fp;
    m_bOpen = 1;
    m_nSize = static_cast<int>(length);
    m_nLeft = length;
    return 1;
}

int CFirmwareFile::OpenEmbedded() {
    if (m_bOpen) return 1;
    const std::string self = m_platform->SelfExecutablePath();
    if (self.empty()) return 0;
    int64_t length = 0;
    FILE* fp = OpenRegular(self, length);
    if (!fp) return 0;
    unsigned char tail[8];
    if (length < 8 || !SeekTo(fp, length - 8) || std::fread(tail, 1, 8, fp) != 8 || tail[0] != 0x11 ||
        tail[1] != 0x22 || tail[2] != 0x33 || tail[3] != 0x44) {
        std::fclose(fp);
        return 0;
    }
    const int64_t n = (static_cast<int64_t>(tail[4]) << 24) | (static_cast<int64_t>(tail[5]) << 16) |
                      (static_cast<int64_t>(tail[6]) << 8) | static_cast<int64_t>(tail[7]);
    // The image must lie inside the file, before the trailer, and be of a
    // size that can be announced to the device.
    if (n > kMaxImageSize || length < kTrailerSize + n || !SeekTo(fp, length - kTrailerSize - n)) {
        std::fclose(fp);
        return 0;
    }
    m_fp = fp;
    m_bOpen = 1;
    m_nSize = static_cast<int>(n);
    m_nLeft = n;
    return 1;
}

int CFirmwareFile::Read(void* buffer, int count) {
    if (!m_bOpen || !m_fp || count <= 0 || m_nLeft <= 0) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, m_nLeft));
    const size_t got = std::fread(buffer, 1, want, m_fp);
    m_nLeft -= static_cast<int64_t>(got);
    return static_cast<int>(got);
}

void CFirmwareFile::Close() {
    if (m_fp) std::fclose(m_fp);
    m_fp = nullptr;
    m_bOpen = 0;
    m_nLeft = 0;
}
