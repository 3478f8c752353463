/*
 * Opens a firmware image from a regular file, from the end of the program's own executable or from
 * bytes already in memory, and serves it front to back. The three ways in leave the same state
 * behind: an open flag, a size and a count of bytes left, which Read counts down to find the end.
 * Both file-backed ways go through OpenRegular, and a refused open records its reason through
 * Fail. LoadImage runs the whole path once (open, size check, read loop, hash) and returns a
 * shared image that OpenMemory can serve.
 */
#include "engine/firmware_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace {

// Takes a 64-bit offset on both platforms: plain fseek takes a long, which has 32 bits on Windows.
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

// The raw errno travels with the kind, because for Other it is the only source of a readable
// message.
vx::ImageOpenFailure FromErrno(int error) {
    switch (error) {
        case ENOENT: return {vx::ImageOpenError::NotFound, error, 0};
        case EACCES:
        case EPERM: return {vx::ImageOpenError::PermissionDenied, error, 0};
        case EISDIR: return {vx::ImageOpenError::IsDirectory, error, 0};
        default: return {vx::ImageOpenError::Other, error, 0};
    }
}

// "3 GiB" for whole gibibytes (and "256 MiB" for whole mebibytes), else the
// exact count.
std::string SizeText(int64_t bytes) {
    constexpr int64_t kGiB = int64_t{1} << 30;
    constexpr int64_t kMiB = int64_t{1} << 20;
    // The test for zero matters: 0 divides evenly and would print as "0 GiB". GiB goes first,
    // since whole gibibytes are whole mebibytes too. 1610612736 bytes fail the first test and
    // print as "1536 MiB".
    if (bytes > 0 && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

namespace vx {

std::string DescribeImageOpenFailure(const ImageOpenFailure& failure) {
    switch (failure.kind) {
        case ImageOpenError::None: return "no error";
        case ImageOpenError::NotFound: return "no such file";
        case ImageOpenError::PermissionDenied: return "permission denied";
        case ImageOpenError::IsDirectory: return "is a directory";
        case ImageOpenError::NotRegularFile: return "not a regular file";
        case ImageOpenError::TooLarge: {
            // Ties the fixed wording below to the constant: 2147483648 - 256 is 0x7FFFFF00.
            // Changing the limit alone stops the build here.
            static_assert(CFirmwareFile::kMaxImageSize == (int64_t{2} << 30) - 256);
            return "too large (" + SizeText(failure.size) + "; the limit is 2 GiB less 256 bytes)";
        }
        case ImageOpenError::NoProgramFile: return "the program's own file cannot be found";
        case ImageOpenError::NoAppendedImage: return "no image is appended to the program's file";
        case ImageOpenError::BadTrailer:
            return "the trailer of the appended image announces more bytes than the program's file holds";
        case ImageOpenError::TooLargeToHold:
            return "too large to read whole (" + SizeText(failure.size) + "; the limit is " +
                   SizeText(kMaxLoadedImageSize) + ")";
        case ImageOpenError::Other: break;
    }
    if (failure.systemError != 0) return std::strerror(failure.systemError);
    return "cannot be opened";
}

}  // namespace vx

// The platform is borrowed, not owned, so it must outlive this object.
CFirmwareFile::CFirmwareFile(vx::IPlatform* platform)
    : m_platform(platform ? platform : &vx::SystemPlatform()) {}

CFirmwareFile::~CFirmwareFile() { Close(); }

int CFirmwareFile::Open(const std::string& path) {
    return path.empty() ? OpenEmbedded() : OpenFile(path);
}

// Returns 0, the failure result of the Open methods, so that they can end in "return Fail(...)".
// It closes nothing: the caller has closed its own FILE first.
int CFirmwareFile::Fail(vx::ImageOpenFailure why) {
    m_lastOpenFailure = why;
    return 0;
}

// On success the caller owns the returned FILE, positioned at byte 0, and `length` holds its size.
FILE* CFirmwareFile::OpenRegular(const std::string& path, int64_t& length, vx::ImageOpenFailure& why) {
#if defined(_WIN32)
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::path(path), ec);
    if (ec || !std::filesystem::exists(status)) {
        // Windows says "not found" for a path through a file too.
        std::error_code parentError;
        const auto parent = std::filesystem::status(std::filesystem::path(path).parent_path(), parentError);
        // For "fw.bin/x" where fw.bin is a file, the parent exists but is no directory, so the
        // answer is ENOTDIR, as stat gives it elsewhere.
        if (!parentError && std::filesystem::exists(parent) && !std::filesystem::is_directory(parent)) {
            why = {vx::ImageOpenError::Other, ENOTDIR, 0};
        } else {
            why = {vx::ImageOpenError::NotFound, ec.value(), 0};
        }
        return nullptr;
    }
    if (std::filesystem::is_directory(status)) {
        why = {vx::ImageOpenError::IsDirectory, 0, 0};
        return nullptr;
    }
    if (!std::filesystem::is_regular_file(status)) {
        why = {vx::ImageOpenError::NotRegularFile, 0, 0};
        return nullptr;
    }
    // Read-only: nothing is ever written to an image.
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) {
        why = FromErrno(errno);
        return nullptr;
    }
#else
    // Looked at before it is opened: opening a device or a FIFO can block
    // or have effects of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = FromErrno(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) {
        why = {S_ISDIR(st.st_mode) ? vx::ImageOpenError::IsDirectory : vx::ImageOpenError::NotRegularFile, 0, 0};
        return nullptr;
    }
    // Read-only: nothing is ever written to an image. O_NONBLOCK keeps a
    // FIFO put there since from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = FromErrno(errno);
        return nullptr;
    }
    // Checks the opened descriptor again, since the path may have come to name something else
    // between stat and open.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = {vx::ImageOpenError::NotRegularFile, 0, 0};
        return nullptr;
    }
    FILE* fp = ::fdopen(fd, "rb");
    if (!fp) {
        // errno is taken before close, which may overwrite it. The descriptor is still ours to
        // close, because only a successful fdopen hands it to the FILE.
        why = FromErrno(errno);
        ::close(fd);
        return nullptr;
    }
#endif
    // The length of what was opened, not of whatever the path names by now.
    if (!SeekTo(fp, 0, SEEK_END) || (length = Tell(fp)) < 0 || !SeekTo(fp, 0)) {
        why = FromErrno(errno);
        std::fclose(fp);
        return nullptr;
    }
    return fp;
}

int CFirmwareFile::OpenFile(const std::string& path) {
    // An open object keeps its current image and reports success without looking at `path`; Close
    // comes first when another image is wanted.
    if (m_bOpen) return 1;
    int64_t length = 0;
    vx::ImageOpenFailure why;
    FILE* fp = OpenRegular(path, length, why);
    if (!fp) return Fail(why);
    if (length > kMaxImageSize) {
        std::fclose(fp);
        return Fail({vx::ImageOpenError::TooLarge, 0, length});
    }
    // Members change only after the last check, so a refused file leaves nothing half open. The
    // size limit above also keeps the cast to int in range.
    m_fp = fp;
    m_bOpen = 1;
    m_trailerName.clear();
    m_nSize = static_cast<int>(length);
    m_left = length;
    m_lastOpenFailure = {};
    return 1;
}

int CFirmwareFile::OpenEmbedded() {
    if (m_bOpen) return 1;
    const std::string self = m_platform->SelfExecutablePath();
    if (self.empty()) return Fail({vx::ImageOpenError::NoProgramFile, 0, 0});
    int64_t length = 0;
    vx::ImageOpenFailure why;
    FILE* fp = OpenRegular(self, length, why);
    if (!fp) {
        // Whatever stands at the program's path, its own file is not there.
        if (why.kind == vx::ImageOpenError::NotFound || why.kind == vx::ImageOpenError::IsDirectory ||
            why.kind == vx::ImageOpenError::NotRegularFile) {
            // Only the kind is replaced. A permission or other system error passes through as it
            // is.
            why.kind = vx::ImageOpenError::NoProgramFile;
        }
        return Fail(why);
    }
    unsigned char tail[8];
    // The length test comes first, so the seek never gets a negative offset. These 8 bytes are the
    // end of the trailer: four marker bytes, then the image size.
    if (length < 8 || !SeekTo(fp, length - 8) || std::fread(tail, 1, 8, fp) != 8 || tail[0] != 0x11 ||
        tail[1] != 0x22 || tail[2] != 0x33 || tail[3] != 0x44) {
        std::fclose(fp);
        return Fail({vx::ImageOpenError::NoAppendedImage, 0, 0});
    }
    // Big-endian: 00 01 00 00 gives 65536, so the file needs at least 264 + 65536 = 65800 bytes.
    // Widening before the shift keeps a first byte of 0x80 or more from turning the size negative.
    const int64_t n = (static_cast<int64_t>(tail[4]) << 24) | (static_cast<int64_t>(tail[5]) << 16) |
                      (static_cast<int64_t>(tail[6]) << 8) | static_cast<int64_t>(tail[7]);
    // The image must lie inside the file, before the trailer, and be of a
    // size that can be announced to the device.
    if (length < kTrailerSize + n) {
        std::fclose(fp);
        return Fail({vx::ImageOpenError::BadTrailer, 0, 0});
    }
    if (n > kMaxImageSize) {
        std::fclose(fp);
        return Fail({vx::ImageOpenError::TooLarge, 0, n});
    }
    char name[kTrailerSize - 8];
    // The name field opens the trailer, and the image ends where the trailer begins. The last seek
    // leaves the file at the image's first byte, where Read carries on.
    if (!SeekTo(fp, length - kTrailerSize) || std::fread(name, 1, sizeof name, fp) != sizeof name ||
        !SeekTo(fp, length - kTrailerSize - n)) {
        const int error = errno;
        std::fclose(fp);
        return Fail({vx::ImageOpenError::Other, error, 0});
    }
    // A name that fills all 256 bytes has no NUL, hence the bounded length.
    m_trailerName.assign(name, strnlen(name, sizeof name));
    m_fp = fp;
    m_bOpen = 1;
    m_nSize = static_cast<int>(n);
    m_left = n;
    m_lastOpenFailure = {};
    return 1;
}

int CFirmwareFile::OpenMemory(std::shared_ptr<const vx::LoadedImage> image) {
    if (m_bOpen) return 1;
    // The size check protects the int conversion below, as in the file-backed opens.
    if (!image || image->Size() > kMaxImageSize) return Fail({vx::ImageOpenError::Other, 0, 0});
    m_memory = std::move(image);
    m_bOpen = 1;
    m_nSize = static_cast<int>(m_memory->Size());
    m_left = m_memory->Size();
    m_trailerName = m_memory->trailerName;
    m_lastOpenFailure = {};
    return 1;
}

int CFirmwareFile::Read(void* buffer, int count) {
    if (!m_bOpen || count <= 0 || m_left <= 0) return 0;
    if (m_memory) {
        const int64_t want = std::min<int64_t>(count, m_left);
        // The read position is derived from what is left: with 1000 bytes in all and 300 left,
        // copying starts at offset 700.
        std::memcpy(buffer, m_memory->bytes.data() + (m_memory->Size() - m_left), static_cast<size_t>(want));
        m_left -= want;
        return static_cast<int>(want);
    }
    if (!m_fp) return 0;
    // Capping at m_left is what ends an appended image; without it fread would run on into the
    // trailer.
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, m_left));
    const size_t got = std::fread(buffer, 1, want, m_fp);
    m_left -= static_cast<int64_t>(got);
    return static_cast<int>(got);
}

// May be called repeatedly. The size, trailer name and last failure stay readable afterwards, and
// a memory image loses only this object's share.
void CFirmwareFile::Close() {
    if (m_fp) std::fclose(m_fp);
    m_fp = nullptr;
    m_memory.reset();
    m_bOpen = 0;
    m_left = 0;
}

namespace vx {

std::shared_ptr<const LoadedImage> LoadImage(const std::string& path, IPlatform* platform, ImageOpenFailure& why,
                                             int64_t maxBytes) {
    CFirmwareFile file(platform);
    if (!file.Open(path)) {
        why = file.GetLastOpenFailure();
        return nullptr;
    }
    // Checked before the buffer is allocated, so an oversized image costs no memory. `file` closes
    // itself on every return.
    if (file.GetSize() > maxBytes) {
        why = {ImageOpenError::TooLargeToHold, 0, file.GetSize()};
        return nullptr;
    }
    auto image = std::make_shared<LoadedImage>();
    image->path = path;
    image->trailerName = file.GetTrailerName();
    image->bytes.resize(static_cast<size_t>(file.GetSize()));
    size_t done = 0;
    // Cleared so that a value left from earlier calls is not reported as the read error. A plain
    // early end of file leaves it 0 and is reported as EIO.
    errno = 0;
    while (done < image->bytes.size()) {
        // Reads at most 1 MiB at a time: an image of 2.5 MiB takes 1, 1 and 0.5 MiB when no read
        // falls short. An empty image skips the loop.
        const int got = file.Read(image->bytes.data() + done,
                                  static_cast<int>(std::min<size_t>(image->bytes.size() - done, 1 << 20)));
        if (got <= 0) {
            // The file shrank under us, or the read failed.
            why = {ImageOpenError::Other, errno != 0 ? errno : EIO, 0};
            return nullptr;
        }
        done += static_cast<size_t>(got);
    }
    // Hashes the bytes held in memory, so the digest matches what is served later even if the file
    // changes.
    image->sha256 = Sha256::Of(image->bytes.data(), image->bytes.size());
    why = {};
    return image;
}

}  // namespace vx
