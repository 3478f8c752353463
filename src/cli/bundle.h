// A copy of a program that carries a firmware image: run with no IMAGE, the
// copy flashes the image it carries.
#pragma once

#include <string>

namespace vx::cli {

struct BundleRequest {
    std::string program;  // the program to copy
    std::string image;    // the firmware image to append
    std::string output;   // the file to write
    bool force = false;   // replace an existing output
};

// What the image is for, recorded in the name field: "hhu"/"cradle",
// "app"/"loader"; "" records nothing.
struct BundlePurpose {
    std::string target;
    std::string firmware;
};

// Writes `output`: the program (without an image it may already carry), the
// image, a 256-byte name field holding the image's file name with its
// target, firmware kind and SHA-256 (FormatBundleField), the marker
// 0x11 0x22 0x33 0x44 and the image length, big-endian. The file appears
// whole or not at all and is executable. Never writes the program or the
// image themselves. False with a one-line reason in `error`.
bool WriteBundle(const BundleRequest& request, std::string& error, const BundlePurpose& purpose = {});

}  // namespace vx::cli
