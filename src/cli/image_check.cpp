/*
 * Settles, before anything is written, whether an image and the options agree and which target and
 * firmware kind to use. FormatBundleField and ParseBundleField write and read the same name field,
 * and CheckImage compares what was read with the image's digest and with the request. The checks
 * go from the bytes to the options: a digest that differs ends the check at once, while clashes of
 * target and firmware are gathered. The functions share no state beyond the table of keys.
 */
#include "image_check.h"

#include <vector>

#include "user_text.h"

namespace vx::cli {

namespace {

// The position in this table is also the case number in ValidValue and the index of both values
// arrays, and it fixes the order of the lines in the field; all of them have to change together.
constexpr const char* kKeys[] = {"target", "firmware", "sha256"};

// Lower case only: a recorded digest with capitals makes the whole field invalid, while
// ParseSha256Hex lowers its digits before asking.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool ValidValue(size_t key, const std::string& value) {
    switch (key) {
        case 0:
            return value == "hhu" || value == "cradle";
        case 1:
            return value == "app" || value == "loader";
        default:
            if (value.size() != 64) return false;
            for (char c : value) {
                if (!IsHex(c)) return false;
            }
            return true;
    }
}

}  // namespace

std::string FormatBundleField(const BundleFields& fields) {
    std::string tail;
    const std::string* values[] = {&fields.target, &fields.firmware, &fields.sha256};
    for (size_t k = 0; k < 3; ++k) {
        if (!values[k]->empty()) tail += std::string(kKeys[k]) + "=" + *values[k] + "\n";
    }
    std::string name = fields.name;
    for (char& c : name) {
        // A line feed in the name would end the name line early and turn the rest into field
        // lines. The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names,
        // would be negative and be replaced as well.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (tail.empty()) return name.substr(0, kBundleFieldText);
    // The name line keeps its line feed; the name gives way to the fields.
    const size_t room = kBundleFieldText - tail.size() - 1;
    // With the longest valid values tail is 14 + 16 + 72 = 102 bytes, which leaves the name 255 -
    // 102 - 1 = 152. The subtraction is unsigned, so it relies on tail staying below 255 bytes.
    return name.substr(0, room) + "\n" + tail;
}

std::optional<BundleFields> ParseBundleField(const std::string& text) {
    if (text.size() > kBundleFieldText + 1) return std::nullopt;
    BundleFields fields;
    const size_t end = text.find('\n');
    if (end == std::string::npos) {
        fields.name = text;
        return fields;
    }
    fields.name = text.substr(0, end);
    std::string* values[] = {&fields.target, &fields.firmware, &fields.sha256};
    size_t next = 0;  // fields come in order, each at most once
    size_t at = end + 1;
    while (at < text.size()) {
        const size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos) return std::nullopt;  // every line ends with a line feed
        const std::string line = text.substr(at, lineEnd - at);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // The search starts after the last key found, so keys may be left out but not repeated or
        // put back: after "firmware" next is 2, and a "target" line runs to k == 3 and is refused.
        size_t k = next;
        while (k < 3 && key != kKeys[k]) ++k;
        // k == 3 is tested first; past this line k is a valid index into values.
        if (k == 3 || !ValidValue(k, value)) return std::nullopt;
        *values[k] = value;
        next = k + 1;
        at = lineEnd + 1;
    }
    return fields;
}

std::optional<std::string> ParseSha256Hex(const std::string& text) {
    if (text.size() != 64) return std::nullopt;
    std::string lower;
    for (char c : text) {
        const char l = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!IsHex(l)) return std::nullopt;
        lower += l;
    }
    return lower;
}

ImageCheckResult CheckImage(const LoadedImage& image, const ImageCheckRequest& request) {
    ImageCheckResult r;
    const std::string sha = image.Sha256Hex();
    // An empty path marks the image appended to the program. Only that one has a name field to
    // read; for an image from a file the fields stay unset and only the request counts.
    const bool bundled = image.path.empty();
    if (bundled) r.fields = ParseBundleField(image.trailerName);
    // Compared before the user's digest, so a damaged copy is reported as damaged even when
    // --expect-sha256 differs too.
    if (r.fields && !r.fields->sha256.empty() && r.fields->sha256 != sha) {
        // The bytes are not those the bundle was made with.
        r.status = 3;
        r.step = "image_damaged";
        r.cause = "the image appended to this program has SHA-256 " + sha + ", its name field records " +
                  r.fields->sha256 + ": the copy is damaged";
        return r;
    }
    if (!request.expectSha256.empty() && request.expectSha256 != sha) {
        r.status = 3;
        r.step = "image_sha256_differs";
        r.cause = (bundled ? std::string("the image appended to this program") : Visible(image.path)) +
                  ": SHA-256 is " + sha + ", --expect-sha256 asks for " + request.expectSha256;
        return r;
    }
    // use refers to a member of the result, so assigning to it sets the target or firmware that
    // the caller gets; given refers into the request.
    struct Field {
        const char* option;
        const std::string& given;
        std::string recorded;
        std::string& use;
    };
    const std::string noTarget, noFirmware;
    Field checks[] = {
        {"--target", request.target, r.fields ? r.fields->target : noTarget, r.target},
        {"--firmware", request.firmware, r.fields ? r.fields->firmware : noFirmware, r.firmware},
    };
    for (Field& f : checks) {
        // Without the option the bundle's value is taken; if that is missing too, the result keeps
        // its default.
        if (f.given.empty()) {
            if (!f.recorded.empty()) f.use = f.recorded;
            continue;
        }
        f.use = f.given;
        if (f.recorded.empty() || f.recorded == f.given) continue;
        const std::string clash = std::string(f.option) + " " + f.given + " differs from the bundle's " +
                                  (f.option[2] == 't' ? "target " : "firmware kind ") + f.recorded;
        if (request.force) {
            // The status stays 0 and the option's value, already set above, wins; a second clash
            // is added after a semicolon.
            r.warning += (r.warning.empty() ? "" : "; ") + clash + " (written anyway: --force)";
            continue;
        }
        if (r.status == 0) {
            r.status = 2;
            r.step = "bundle_mismatch";
            r.cause = clash + ": refused (give --force to write it anyway)";
        } else {
            // When both differ, the firmware clash goes in front, so that the refusal and its hint
            // on --force stand once, at the end of the line.
            r.cause = clash + "; " + r.cause;
        }
    }
    return r;
}

}  // namespace vx::cli
