// The handshake-words settings text: any input parses or is refused, and
// what parses prints back to words that parse to the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "upgrade/com/handshake_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vx::HandshakeWords words;
    if (!vx::ParseHandshakeWords(text, words)) return 0;
    vx::HandshakeWords again;
    if (!vx::ParseHandshakeWords(vx::FormatHandshakeWords(words), again) || !(again == words)) std::abort();
    return 0;
}
