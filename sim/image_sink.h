// Where a simulated device puts the image it assembles, piece by piece, so
// that a long image need not be held in memory: a file, or a check against
// the image that was meant to arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vx::sim {

// Called by a device model with its lock held: it must not call back into
// the model.
class IImageSink {
public:
    virtual ~IImageSink() = default;
    // A transfer begins; `announcedSize` bytes are to come.
    virtual void BeginImage(uint64_t announcedSize) = 0;
    // Accepted image bytes, in order: `offset` is where they start.
    virtual void ImageBytes(uint64_t offset, const uint8_t* data, size_t count) = 0;
    // The transfer is over: every announced byte came (`complete`), or it was
    // given up (a restart, a new session or job, a broken dialogue).
    virtual void EndImage(bool complete) = 0;
};

// Compares each transfer, as its bytes arrive, with the image the device
// should hold; the expected bytes come from a source read in order, so that
// neither image is ever held whole. The last complete transfer decides.
class ImageCheck final : public IImageSink {
public:
    // `source` writes the next `count` expected bytes to `out`; it is
    // started again (`restart`) at the beginning of every transfer.
    // `expectedSize`: how many bytes the device should hold.
    ImageCheck(std::function<void()> restart, std::function<void(uint8_t* out, size_t count)> source,
               uint64_t expectedSize);

    void BeginImage(uint64_t announcedSize) override;
    void ImageBytes(uint64_t offset, const uint8_t* data, size_t count) override;
    void EndImage(bool complete) override;

    // Whether the last complete transfer brought exactly the expected image:
    // its size and every byte.
    bool Holds() const;
    // Bytes of the last complete transfer (0: none yet).
    uint64_t HeldSize() const;
    // Where the last complete transfer first differed; -1 when it did not.
    int64_t FirstDifference() const;

private:
    mutable std::mutex m_mutex;
    std::function<void()> m_restart;
    std::function<void(uint8_t*, size_t)> m_source;
    const uint64_t m_expectedSize;
    // The transfer under way.
    uint64_t m_received = 0;
    int64_t m_firstDifference = -1;
    bool m_open = false;
    // The last complete one.
    bool m_done = false;
    uint64_t m_doneSize = 0;
    int64_t m_doneDifference = -1;
};

}  // namespace vx::sim
