// SHA-256 of a byte stream: the fingerprint a log and a record give an image,
// so a report proves which bytes went into which device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    void Update(const void* data, size_t length);
    // The digest of everything given so far; the object starts afresh.
    Digest Final();

    static Digest Of(const void* data, size_t length);
    // 64 lower-case hex digits.
    static std::string Hex(const Digest& digest);

private:
    void Block(const uint8_t* block);
    void Reset();

    std::array<uint32_t, 8> m_state{};
    std::array<uint8_t, 64> m_buffer{};
    size_t m_buffered = 0;
    uint64_t m_length = 0;  // bytes hashed
};

}  // namespace vx
