#include "upgrade/com/handshake_words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "settings/config_dir.h"

namespace vx {

HandshakeWords DefaultHandshakeWords() {
    HandshakeWords w;
    w.set1 = {0x1A2B3C4Du, 0x5E6F7081u, 0x92A3B4C5u};
    w.set2 = {0xD6E7F809u, 0x1B2C3D4Eu, 0x5F607182u};
    return w;
}

bool ParseHandshakeWords(const std::string& text, HandshakeWords& words) {
    // Words are separated by blanks and line ends, or by one comma (or
    // semicolon) with blanks around it at will; a comma stands between two
    // words, so an empty field ("1,,2", a trailing comma) is refused.
    // Comments run from '#' to the end of their line.
    std::vector<std::string> tokens;
    std::string token;
    enum { kStart, kAfterWord, kAfterComma } state = kStart;
    bool comment = false;
    auto endToken = [&] {
        if (token.empty()) return;
        tokens.push_back(token);
        token.clear();
        state = kAfterWord;
    };
    for (char c : text) {
        if (c == '\n' || c == '\r')
            comment = false;
        else if (c == '#')
            comment = true;
        if (comment) continue;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            endToken();
        } else if (c == ',' || c == ';') {
            endToken();
            if (state != kAfterWord) return false;
            state = kAfterComma;
        } else {
            token += c;
        }
    }
    endToken();
    if (state == kAfterComma || tokens.size() != 6) return false;
    std::array<uint32_t, 6> values{};
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string digits = tokens[i];
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        values[i] = v;
    }
    for (size_t i = 0; i < 3; ++i) {
        words.set1[i] = values[i];
        words.set2[i] = values[i + 3];
    }
    return true;
}

std::string FormatHandshakeWords(const HandshakeWords& w) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X", w.set1[0], w.set1[1], w.set1[2],
                  w.set2[0], w.set2[1], w.set2[2]);
    return buf;
}

std::string UserHandshakeWordsPath() {
    const std::string dir = settings::UserConfigDir();
    return dir.empty() ? std::string() : dir + "/handshake-words";
}

namespace {

// Reads the settings file whole. 1: read; 0: there is none; -1: it exists
// but cannot be used (`error` says why).
int ReadSettingsFile(const std::string& path, std::string& content, std::string& error) {
#if defined(_WIN32)
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        // Windows says "not found" for a path through a file too: a file in
        // place of the settings folder is settings that cannot be read.
        std::error_code parentError;
        const auto parent = std::filesystem::status(std::filesystem::path(path).parent_path(), parentError);
        if (parent.type() != std::filesystem::file_type::not_found && !std::filesystem::is_directory(parent)) {
            error = std::strerror(ENOTDIR);
            return -1;
        }
        return 0;
    }
    if (ec) {
        error = ec.message();
        return -1;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = std::filesystem::is_directory(status) ? "is a directory" : "not a regular file";
        return -1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be read";
        return -1;
    }
    content.clear();
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        content.append(buf, static_cast<size_t>(in.gcount()));
        if (content.size() > kMaxHandshakeWordsFileSize) break;
    }
    if (in.bad()) {
        error = "cannot be read";
        return -1;
    }
#else
    // Without blocking: a FIFO or a device put there must not hang the
    // program in open().
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        // Only a path at which nothing stands means "no settings". A link
        // to nothing, a link loop, a folder that may not be searched or a
        // file in the way of a folder all mean settings that cannot be read.
        if (e == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
        error = e == ENOENT ? "a symbolic link to nothing" : std::strerror(e);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return -1;
    }
    content.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
        if (content.size() > kMaxHandshakeWordsFileSize) break;
    }
    ::close(fd);
#endif
    if (content.size() > kMaxHandshakeWordsFileSize) {
        error = "too large for a settings file (over " + std::to_string(kMaxHandshakeWordsFileSize / 1024) + " KiB)";
        return -1;
    }
    return 1;
}

}  // namespace

bool LoadHandshakeWords(HandshakeWords& words, std::string& error) {
    words = DefaultHandshakeWords();
    const std::string path = UserHandshakeWordsPath();
    if (path.empty()) return true;
    std::string content, why;
    const int read = ReadSettingsFile(path, content, why);
    if (read == 0) return true;  // no settings file: the defaults hold
    if (read < 0) {
        error = path + ": " + why;
        return false;
    }
    // A byte-order mark, as some editors write at the start of UTF-8 text.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    HandshakeWords loaded;
    if (!ParseHandshakeWords(content, loaded)) {
        error = path + ": expected six hexadecimal words (set 1, then set 2)";
        return false;
    }
    words = loaded;
    return true;
}

}  // namespace vx
