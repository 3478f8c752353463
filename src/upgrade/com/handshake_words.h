// The words with which the host proves itself to the devices' upgrade
// firmware. They are a setting, not a constant of the code: the defaults
// below are the one place they are written down, a user may keep their own
// in a settings file, and a run may name them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

struct HandshakeWords {
    // Word set 1: cradle, boot loader job.
    std::array<uint32_t, 3> set1{};
    // Word set 2: handheld unit (both kinds) and cradle, application job.
    std::array<uint32_t, 3> set2{};

    bool operator==(const HandshakeWords&) const = default;
};

HandshakeWords DefaultHandshakeWords();

// Parses six words, set 1 then set 2, separated by commas, blanks or line
// ends; each in hexadecimal (0x prefix optional) . False on anything else.
bool ParseHandshakeWords(const std::string& text, HandshakeWords& words);
std::string FormatHandshakeWords(const HandshakeWords& words);

// The user's settings file for the words: "handshake-words" in the user's
// configuration folder (settings/config_dir.h); empty when there is none.
std::string UserHandshakeWordsPath();
// Largest settings file read; six words with comments need far less.
inline constexpr size_t kMaxHandshakeWordsFileSize = 64 * 1024;

// The words from the user's settings file, or the defaults when nothing is
// at its path. False (and `error` set to the path and the cause) when
// something is there but cannot be used: not a regular file, unreadable,
// over kMaxHandshakeWordsFileSize bytes, or not six words. A UTF-8
// byte-order mark at its start is skipped.
bool LoadHandshakeWords(HandshakeWords& words, std::string& error);

}  // namespace vx
