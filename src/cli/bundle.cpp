#include "bundle.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "engine/firmware_file.h"
#include "engine/sha256.h"
#include "image_check.h"

namespace fs = std::filesystem;

namespace vx::cli {

namespace {

constexpr uint8_t kMarker[4] = {0x11, 0x22, 0x33, 0x44};

// Length of the program part of `path`: the whole file, or the part before
// an image that it already carries.
bool ProgramLength(std::ifstream& in, uint64_t fileSize, uint64_t& length) {
    length = fileSize;
    if (fileSize < static_cast<uint64_t>(CFirmwareFile::kTrailerSize)) return true;
    uint8_t tail[8];
    in.seekg(static_cast<std::streamoff>(fileSize - 8));
    if (!in.read(reinterpret_cast<char*>(tail), 8)) return false;
    if (std::memcmp(tail, kMarker, 4) != 0) return true;
    const uint64_t n = (static_cast<uint64_t>(tail[4]) << 24) | (static_cast<uint64_t>(tail[5]) << 16) |
                       (static_cast<uint64_t>(tail[6]) << 8) | tail[7];
    if (fileSize >= CFirmwareFile::kTrailerSize + n) length = fileSize - CFirmwareFile::kTrailerSize - n;
    return true;
}

// Copies `count` bytes, fingerprinting them into `sha` when given.
bool CopyBytes(std::ifstream& in, std::ofstream& out, uint64_t count, Sha256* sha = nullptr) {
    std::vector<char> buf(1 << 16);
    while (count > 0) {
        const auto chunk = static_cast<std::streamsize>(std::min<uint64_t>(count, buf.size()));
        if (!in.read(buf.data(), chunk) || !out.write(buf.data(), chunk)) return false;
        if (sha) sha->Update(buf.data(), static_cast<size_t>(chunk));
        count -= static_cast<uint64_t>(chunk);
    }
    return true;
}

std::string Reason(const std::error_code& ec) { return ec.message(); }

// What the request names can be used: the program and the image are
// regular files, the image is neither empty nor too large, the output is
// neither of them and is replaced only when asked. Their sizes into
// `programSize` and `imageSize`.
bool CheckFiles(const BundleRequest& r, uint64_t& programSize, uint64_t& imageSize, std::string& error) {
    std::error_code ec;
    if (r.program.empty() || r.image.empty() || r.output.empty()) {
        error = "the program, the image and the output must all be named";
        return false;
    }
    for (const auto* p : {&r.program, &r.image}) {
        const auto st = fs::status(*p, ec);
        if (ec || !fs::is_regular_file(st)) {
            error = *p + ": " + (ec ? Reason(ec) : std::string("not a regular file"));
            return false;
        }
    }
    const auto outStatus = fs::symlink_status(r.output, ec);
    const bool outExists = !ec && fs::exists(outStatus);
    if (outExists) {
        // Neither input may be overwritten, whatever --force says.
        for (const auto* p : {&r.program, &r.image}) {
            std::error_code same;
            if (fs::equivalent(r.output, *p, same) && !same) {
                error = r.output + ": is " + (p == &r.program ? "the program" : "the image") + " itself";
                return false;
            }
        }
        if (!r.force) {
            error = r.output + ": already exists (use --force to replace it)";
            return false;
        }
        if (!fs::is_regular_file(outStatus)) {
            error = r.output + ": exists and is not a regular file";
            return false;
        }
    }

    imageSize = fs::file_size(r.image, ec);
    if (ec) {
        error = r.image + ": " + Reason(ec);
        return false;
    }
    if (imageSize == 0) {
        error = r.image + ": the firmware image is empty";
        return false;
    }
    if (imageSize > static_cast<uint64_t>(CFirmwareFile::kMaxImageSize)) {
        error = r.image + ": too large (the limit is 2 GiB)";
        return false;
    }
    programSize = fs::file_size(r.program, ec);
    if (ec) {
        error = r.program + ": " + Reason(ec);
        return false;
    }
    return true;
}

// Writes the first `programPart` bytes of `program`, the image and its
// trailer to the output, beside it first and then renamed over it: a
// failure leaves nothing half-written behind.
bool WriteCopy(const BundleRequest& r, const BundlePurpose& purpose, std::ifstream& program, std::ifstream& image,
               uint64_t programPart, uint64_t imageSize, std::string& error) {
    std::error_code ec;
    const fs::path out = fs::absolute(r.output, ec);
    std::random_device rd;
    const fs::path temp = out.parent_path() / ("." + out.filename().string() + ".tmp" + std::to_string(rd()));
    {
        std::ofstream dst(temp, std::ios::binary | std::ios::trunc);
        if (!dst) {
            error = out.parent_path().string() + ": cannot write there (" + std::strerror(errno) + ")";
            return false;
        }
        Sha256 sha;
        bool ok = CopyBytes(program, dst, programPart) && CopyBytes(image, dst, imageSize, &sha);
        // The name field: the image's file name and what it is for.
        std::vector<uint8_t> trailer(CFirmwareFile::kTrailerSize, 0);
        // Without a target or a firmware kind, the plain name, as always.
        const bool fields = !purpose.target.empty() || !purpose.firmware.empty();
        const std::string field =
            FormatBundleField({fs::path(r.image).filename().string(), purpose.target, purpose.firmware,
                               fields ? Sha256::Hex(sha.Final()) : std::string()});
        std::memcpy(trailer.data(), field.data(), field.size());
        std::memcpy(trailer.data() + 256, kMarker, 4);
        trailer[260] = static_cast<uint8_t>(imageSize >> 24);
        trailer[261] = static_cast<uint8_t>(imageSize >> 16);
        trailer[262] = static_cast<uint8_t>(imageSize >> 8);
        trailer[263] = static_cast<uint8_t>(imageSize);
        ok = ok &&
             dst.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size())) &&
             dst.flush();
        if (!ok) {
            dst.close();
            fs::remove(temp, ec);
            error = out.string() + ": writing failed (disk full?)";
            return false;
        }
    }
    fs::permissions(temp,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    fs::rename(temp, out, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        error = out.string() + ": " + Reason(ec);
        return false;
    }
    return true;
}

}  // namespace

bool WriteBundle(const BundleRequest& r, std::string& error, const BundlePurpose& purpose) {
    uint64_t programSize = 0, imageSize = 0;
    if (!CheckFiles(r, programSize, imageSize, error)) return false;
    std::ifstream program(r.program, std::ios::binary);
    std::ifstream image(r.image, std::ios::binary);
    if (!program || !image) {
        error = (program ? r.image : r.program) + ": " + std::strerror(errno);
        return false;
    }
    uint64_t programPart = 0;
    if (!ProgramLength(program, programSize, programPart)) {
        error = r.program + ": cannot be read";
        return false;
    }
    program.seekg(0);
    return WriteCopy(r, purpose, program, image, programPart, imageSize, error);
}

}  // namespace vx::cli
