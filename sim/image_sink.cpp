/*
 * Checks a transfer against the expected bytes chunk by chunk. BeginImage restarts the source,
 * ImageBytes reads it in step with what arrives, and EndImage copies the result of a complete
 * transfer into the fields the queries read. An abandoned transfer therefore leaves the previous
 * verdict standing. One mutex guards it all.
 */
#include "sim/image_sink.h"

#include <algorithm>

namespace vx::sim {

ImageCheck::ImageCheck(std::function<void()> restart, std::function<void(uint8_t*, size_t)> source,
                       uint64_t expectedSize)
    : m_restart(std::move(restart)), m_source(std::move(source)), m_expectedSize(expectedSize) {}

void ImageCheck::BeginImage(uint64_t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Called with the lock held, as the source is: neither may call back into this object.
    m_restart();
    m_received = 0;
    m_firstDifference = -1;
    m_open = true;
}

void ImageCheck::ImageBytes(uint64_t offset, const uint8_t* data, size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return;
    // A gap counts as a difference where the next byte was due: offset 12 after 10 bytes records
    // 10.
    if (offset != m_received && m_firstDifference < 0) m_firstDifference = static_cast<int64_t>(m_received);
    // Past the expected end there is nothing to compare with: the size
    // check at the end catches it.
    const size_t comparable =
        m_received >= m_expectedSize ? 0 : static_cast<size_t>(std::min<uint64_t>(count, m_expectedSize - m_received));
    uint8_t expected[4096];
    for (size_t done = 0; done < comparable;) {
        const size_t n = std::min(comparable - done, sizeof expected);
        m_source(expected, n);
        if (m_firstDifference < 0) {
            const auto at = std::mismatch(data + done, data + done + n, expected).first;
            if (at != data + done + n) m_firstDifference = static_cast<int64_t>(m_received + (at - data));
        }
        done += n;
    }
    // Surplus bytes count too: with 100 expected and 90 received, 20 more make 110, which Holds
    // rejects.
    m_received += count;
}

void ImageCheck::EndImage(bool complete) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) return;
    m_open = false;
    if (!complete) return;
    m_done = true;
    m_doneSize = m_received;
    m_doneDifference = m_firstDifference;
}

bool ImageCheck::Holds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without m_done, an expected size of 0 would hold before any transfer.
    return m_done && m_doneSize == m_expectedSize && m_doneDifference < 0;
}

uint64_t ImageCheck::HeldSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doneSize;
}

int64_t ImageCheck::FirstDifference() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doneDifference;
}

}  // namespace vx::sim
