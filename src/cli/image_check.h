// What an image says it is for, and the checks made on it before any port
// is opened: a bundle's target and firmware kind against the options, and
// the image's SHA-256 against the one expected. Used by every command that
// writes an image.
#pragma once

#include <optional>
#include <string>

#include "engine/firmware_file.h"

namespace vx::cli {

// The fields of an appended image's name field: the image's file name, then
// one "key=value" line per field given, each line ended by a line feed:
//   app-v2.bin\ntarget=cradle\nfirmware=app\nsha256=<64 hex digits>\n
// A field without a line feed is a plain name (bundles written before the
// fields were kept).
struct BundleFields {
    std::string name;
    std::string target;    // "hhu", "cradle" or "" (not recorded)
    std::string firmware;  // "app", "loader" or ""
    std::string sha256;    // 64 lower-case hex digits or ""
};

// Bytes the name field holds as text (one is kept for its closing zero).
constexpr size_t kBundleFieldText = 255;

// The name field's text for `fields`: the name shortened (and its control
// characters replaced by '?') so that every field fits.
std::string FormatBundleField(const BundleFields& fields);
// Reads a name field strictly: a plain name, or a name and known fields in
// the order above, each at most once, with valid values; none otherwise.
std::optional<BundleFields> ParseBundleField(const std::string& text);

// 64 hexadecimal digits, either case: the digest in lower case; none for
// anything else.
std::optional<std::string> ParseSha256Hex(const std::string& text);

// What a write job was asked for, to be checked against the image.
struct ImageCheckRequest {
    std::string target;        // --target as given, "" when not given
    std::string firmware;      // --firmware as given, "" when not given
    std::string expectSha256;  // lower case, "" when not given
    bool force = false;        // write a bundle whose fields differ from the options
};

struct ImageCheckResult {
    int status = 0;         // 0 go on; 2 the options contradict the bundle; 3 the image is not the one expected
    std::string cause;      // for the user, one line (device bytes escaped)
    const char* step = "";  // the result's code for scripts
    // The target and firmware kind to use: given, else the bundle's, else
    // the defaults ("hhu", "app").
    std::string target = "hhu";
    std::string firmware = "app";
    std::optional<BundleFields> fields;  // of an appended image whose field could be read
    std::string warning;                 // a note for the user (fields overridden with --force)
};

// Checks `image` against `request`; nothing is opened.
ImageCheckResult CheckImage(const LoadedImage& image, const ImageCheckRequest& request);

}  // namespace vx::cli
