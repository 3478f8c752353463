// The appended-image trailer: the input is a whole program file. Whatever it
// holds, opening it either fails or yields exactly N bytes from inside the
// file, never the trailer and never more than the file has.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/firmware_file.h"
#include "sim/virtual/virtual_platform.h"

namespace {

std::string TempPath() {
    static const std::string path = [] {
        char name[] = "/tmp/vx_fuzz_trailer_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = TempPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    vx::virt::VirtualPlatform platform;
    platform.SetSelfExecutablePath(path);
    CFirmwareFile file(&platform);
    if (!file.Open("")) return 0;
    const int64_t n = file.GetSize();
    if (n < 0 || static_cast<uint64_t>(n) + CFirmwareFile::kTrailerSize > size) std::abort();
    std::vector<uint8_t> got;
    uint8_t block[256];
    for (int r; (r = file.Read(block, 256)) > 0;) got.insert(got.end(), block, block + r);
    if (static_cast<int64_t>(got.size()) != n) std::abort();
    const size_t begin = size - CFirmwareFile::kTrailerSize - static_cast<size_t>(n);
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != data[begin + i]) std::abort();
    }
    return 0;
}
