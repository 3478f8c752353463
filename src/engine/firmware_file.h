// A firmware image: a whole file, or an image appended to the program's own
// file behind a trailer. Read sequentially, never loaded whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vx {
class IPlatform;
}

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
    // Copies up to `count` bytes of the image; 0 at its end or when closed.
    int Read(void* buffer, int count);
    int GetSize() const { return m_nSize; }
    void Close();
    bool IsOpen() const { return m_bOpen != 0; }

private:
    // Opens `path` read-only if it is a regular file; null otherwise.
    static FILE* OpenRegular(const std::string& path, int64_t& length);

    vx::IPlatform* m_platform;
    FILE* m_fp = nullptr;
    int m_bOpen = 0;
    int m_nSize = 0;
    int64_t m_nLeft = 0;  // bytes of the image not yet read
};
