/*
 * Supplies two sets of three 32-bit words, from built-in defaults or from a text file in the
 * user's configuration folder. Loading fills in the defaults first, finds the path from the
 * environment, and parses the whole file into a separate object, so a bad file leaves the defaults
 * in place. The formatter writes the words in the order the parser reads them, so its output
 * parses back to the same values.
 */
#include "serial/handshake_words.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vx {

HandshakeWords DefaultHandshakeWords() {
    HandshakeWords w;
    w.set1 = {0x1A2B3C4Du, 0x5E6F7081u, 0x92A3B4C5u};
    w.set2 = {0xD6E7F809u, 0x1B2C3D4Eu, 0x5F607182u};
    return w;
}

// `words` is written only after the whole text has passed, so a failed parse leaves it as it was.
bool ParseHandshakeWords(const std::string& text, HandshakeWords& words) {
    // Comments run from '#' to the end of their line.
    std::string spaced;
    bool comment = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') comment = false;
        else if (c == '#') comment = true;
        if (comment) continue;
        // Separators become spaces, so the line end that closes a comment also keeps the words on
        // either side apart.
        spaced += (c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
    }
    std::istringstream in(spaced);
    std::vector<uint32_t> values;
    std::string token;
    while (in >> token) {
        std::string digits = token;
        // A bare "0x" is too short to lose its prefix and fails below at the 'x'.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
        // Eight digits fill 32 bits; a ninth would shift the first one out, so even leading zeros
        // beyond eight are refused.
        if (digits.empty() || digits.size() > 8) return false;
        uint32_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        values.push_back(v);
    }
    if (values.size() != 6) return false;
    for (int i = 0; i < 3; ++i) {
        words.set1[i] = values[i];
        words.set2[i] = values[i + 3];
    }
    return true;
}

std::string FormatHandshakeWords(const HandshakeWords& w) {
    // Six words of 10 characters, five commas and the final zero take 66 bytes.
    char buf[96];
    std::snprintf(buf, sizeof buf, "0x%08X,0x%08X,0x%08X,0x%08X,0x%08X,0x%08X", w.set1[0], w.set1[1], w.set1[2],
                  w.set2[0], w.set2[1], w.set2[2]);
    return buf;
}

// The first variable that is set and not empty decides; with none, the path is empty and loading
// keeps the defaults.
std::string UserHandshakeWordsPath() {
    std::string dir;
    if (const char* d = std::getenv("VXFLASH_CONFIG_DIR"); d && *d) {
        dir = d;
    } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        dir = std::string(x) + "/vxflash";
#if defined(_WIN32)
    } else if (const char* a = std::getenv("APPDATA"); a && *a) {
        dir = std::string(a) + "\\vxflash";
#endif
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        dir = std::string(h) + "/.config/vxflash";
    } else {
        return {};
    }
    return dir + "/handshake-words";
}

bool LoadHandshakeWords(HandshakeWords& words, std::string& error) {
    words = DefaultHandshakeWords();
    const std::string path = UserHandshakeWordsPath();
    if (path.empty()) return true;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return true;  // no settings file: the defaults hold
    std::ifstream in(path, std::ios::binary);
    // A directory of that name is an error too, not a reason to fall back silently.
    if (!in || !std::filesystem::is_regular_file(path, ec)) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    HandshakeWords loaded;
    // An empty file, or one with comments only, fails here because it has no six words.
    if (!ParseHandshakeWords(content.str(), loaded)) {
        error = path + ": expected six hexadecimal words (set 1, then set 2)";
        return false;
    }
    words = loaded;
    return true;
}

}  // namespace vx
