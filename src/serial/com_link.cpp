// The COM link layer: single bytes, the transfer size, and image blocks with
// CRC-16, acknowledged frame by frame and sent again when rejected.
#include <cstring>

#include "serial/crc16.h"
#include "serial/vx7k30_upgrade_util.h"

namespace {
constexpr int kAttempts = 4;
constexpr int kPacketSize = 32;
constexpr int kPacketsPerBlock = 8;
}  // namespace

int CVX7K30UpgradeUtil::SendByte(uint8_t b) {
    if (!m_comPort.IsValid()) return 0;
    return m_comPort.Write(&b, 1) == 1 ? 1 : 0;
}

// One read attempt of one byte. An attempt that ends at once without a byte
// (the port is gone, the adapter was pulled) is followed by a short pause, so
// that the waits around it pass in time instead of in a busy loop.
int CVX7K30UpgradeUtil::ReadAttempt(uint8_t& b) {
    const uint32_t start = m_platform.TickMs();
    if (m_comPort.IsValid() && m_comPort.Read(&b, 1) == 1) return 1;
    if (m_platform.TickMs() - start < 10) Pause(100);
    return 0;
}

int CVX7K30UpgradeUtil::ReadByte() {
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (StopRequested()) return -1;
        uint8_t b = 0;
        if (ReadAttempt(b)) return b;
        if (StopRequested()) return -1;
        if (m_platform.TickMs() - start >= m_nReplyTimeoutMs.load()) {
            Log(GetTimeOutText());
            return -1;
        }
    }
}

int CVX7K30UpgradeUtil::ReadByteWithin(uint8_t& b, uint32_t limitMs) {
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (StopRequested()) return 0;
        uint8_t got = 0;
        const int n = ReadAttempt(got);
        if (m_platform.TickMs() - start > limitMs) return 0;
        if (n == 1) {
            b = got;
            return 1;
        }
    }
}

int CVX7K30UpgradeUtil::AnnounceImageSize(uint32_t size) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    const int written = m_comPort.Write(bytes, 4);
    if (!Pause(10)) return 0;
    uint8_t reply = 0;
    const int got = ReadByteWithin(reply, 5000);
    return written == 4 && got == 1 && reply == '7' ? 1 : 0;
}

int CVX7K30UpgradeUtil::SendFrame(const uint8_t* frame, int count) {
    m_comPort.Write(frame, count);  // the reply alone decides
    return ReadByte();
}

int CVX7K30UpgradeUtil::SendBlock(uint8_t* block) {
    const int ack = AckByte();
    if (m_bShortReports.load() == 0) {
        const uint16_t crc = vx::Crc16X25(block, 256);
        block[256] = static_cast<uint8_t>(crc);
        block[257] = static_cast<uint8_t>(crc >> 8);
        for (int attempt = 1;; ++attempt) {
            const int reply = SendFrame(block, 258);
            if (reply < 0) return -1;
            if (reply == ack) return 1;
            Log(GetRetransmitDataText());
            if (attempt >= kAttempts) return 0;
        }
    }
    uint8_t packet[kPacketSize + 2];
    for (int k = 0; k < kPacketsPerBlock; ++k) {
        std::memcpy(packet, block + kPacketSize * k, kPacketSize);
        const uint16_t crc = vx::Crc16X25(packet, kPacketSize);
        packet[kPacketSize] = static_cast<uint8_t>(crc);
        packet[kPacketSize + 1] = static_cast<uint8_t>(crc >> 8);
        for (int attempt = 1;; ++attempt) {
            const int reply = SendFrame(packet, kPacketSize + 2);
            if (reply < 0) return -1;
            if (reply == ack) break;
            Log(GetRetransmitDataText());
            if (attempt >= kAttempts) return 0;
        }
    }
    return 1;
}

int CVX7K30UpgradeUtil::TransferImage(uint8_t* block) {
    const int blocks = static_cast<int>((static_cast<int64_t>(m_file.GetSize()) + 255) / 256);
    if (!AnnounceImageSize(static_cast<uint32_t>(blocks) * 256u)) {
        if (!StopRequested()) Log(GetWrongAppFileText());  // the same text for both kinds
        return 0;
    }
    Log(GetUpdatingText());
    const int size = m_file.GetSize();
    for (int i = 1; i <= blocks; ++i) {
        // Only the last block may be short, and only by what the size says:
        // an image that shrank under the job must not go out as stale bytes.
        const int expected = i < blocks ? 256 : size - 256 * (blocks - 1);
        if (m_file.Read(block, 256) != expected) {
            Log(GetTransferDataErrorText());
            return 0;
        }
        const int sent = SendBlock(block);
        if (sent < 0) return 0;  // no reply: the time-out has been logged
        if (sent == 0) {
            Log(GetTransferDataErrorText());
            return 0;
        }
        Progress(static_cast<int>(100LL * i / blocks));
    }
    return 1;
}
