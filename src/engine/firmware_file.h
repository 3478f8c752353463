// A firmware image: a whole file, or an image appended to the program's own
// file behind a trailer. Read sequentially, never loaded whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/sha256.h"

namespace vx {
class IPlatform;

// Why an image could not be opened.
enum class ImageOpenError {
    None,
    NotFound,          // nothing at the path
    PermissionDenied,  // the user may not read it
    IsDirectory,
    NotRegularFile,   // a device, a FIFO, a socket...
    TooLarge,         // more than CFirmwareFile::kMaxImageSize bytes
    NoProgramFile,    // the program's own file is not known
    NoAppendedImage,  // the program's file ends in no image trailer
    BadTrailer,       // the trailer announces more than the file holds
    TooLargeToHold,   // more than LoadImage's limit, to be read whole
    Other,            // see systemError
};

struct ImageOpenFailure {
    ImageOpenError kind = ImageOpenError::None;
    int systemError = 0;  // errno, 0 when none
    int64_t size = 0;     // TooLarge: the size found
};

// One line for the user: "no such file", "too large (3 GiB; the limit is
// ...)".
std::string DescribeImageOpenFailure(const ImageOpenFailure& failure);

// An image read once, whole: every job given it writes exactly these bytes,
// whatever happens to its file afterwards.
struct LoadedImage {
    std::string path;         // as given; "" for the image appended to the program
    std::string trailerName;  // an appended image's name field (up to its first NUL, raw bytes); else ""
    std::vector<uint8_t> bytes;
    Sha256::Digest sha256{};

    int64_t Size() const { return static_cast<int64_t>(bytes.size()); }
    std::string Sha256Hex() const { return Sha256::Hex(sha256); }
};

// Largest image LoadImage holds in memory (firmware for these devices is a
// few hundred KiB).
constexpr int64_t kMaxLoadedImageSize = int64_t{256} << 20;

// Reads the image at `path` ("" the appended one) whole and fingerprints it;
// null with `why` set when it cannot.
std::shared_ptr<const LoadedImage> LoadImage(const std::string& path, IPlatform* platform, ImageOpenFailure& why,
                                             int64_t maxBytes = kMaxLoadedImageSize);
}  // namespace vx

class CFirmwareFile {
public:
    // Largest image accepted: its block-rounded size must fit the device's
    // 32-bit transfer size and this object's int size.
    static constexpr int64_t kMaxImageSize = 0x7FFFFF00;
    // Trailer of an appended image: 256-byte name field, marker, big-endian N.
    static constexpr int kTrailerSize = 264;

    explicit CFirmwareFile(vx::IPlatform* platform = nullptr);
    ~CFirmwareFile();
    CFirmwareFile(const CFirmwareFile&) = delete;
    CFirmwareFile& operator=(const CFirmwareFile&) = delete;

    // "" opens the appended image, anything else the file at that path.
    int Open(const std::string& path);
    int OpenFile(const std::string& path);
    int OpenEmbedded();
    // Serves an image already read whole; the object shares it.
    int OpenMemory(std::shared_ptr<const vx::LoadedImage> image);
    // Copies up to `count` bytes of the image; 0 at its end or when closed.
    int Read(void* buffer, int count);
    int GetSize() const { return m_nSize; }
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }
    // Why the last Open failed; kind None after one that succeeded.
    vx::ImageOpenFailure GetLastOpenFailure() const { return m_lastOpenFailure; }
    // The appended image's name field (raw bytes up to the first NUL) after
    // OpenEmbedded; "" otherwise.
    const std::string& GetTrailerName() const { return m_trailerName; }

private:
    // Opens `path` read-only if it is a regular file; null (and `why` set)
    // otherwise.
    static FILE* OpenRegular(const std::string& path, int64_t& length, vx::ImageOpenFailure& why);
    int Fail(vx::ImageOpenFailure why);

    vx::IPlatform* m_platform;
    FILE* m_fp = nullptr;
    int m_bOpen = 0;
    int m_nSize = 0;
    int64_t m_left = 0;  // bytes of the image not yet read
    std::shared_ptr<const vx::LoadedImage> m_memory;  // OpenMemory's image
    std::string m_trailerName;
    vx::ImageOpenFailure m_lastOpenFailure;
};
