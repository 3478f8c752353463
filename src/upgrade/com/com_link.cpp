// The COM link layer: single bytes, the transfer size, and image blocks with
// CRC-16, acknowledged frame by frame and sent again when rejected.
#include <algorithm>
#include <cstring>

#include "upgrade/device_family.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {
constexpr const vx::DeviceFamily& kFamily = vx::kVx7k30;
constexpr int kAttempts = kFamily.sizes.frameAttempts;
constexpr int kBlockSize = kFamily.sizes.block;
constexpr int kPacketSize = kFamily.sizes.packet;
constexpr int kPacketsPerBlock = kFamily.sizes.packetsPerBlock;
// How long stray bytes after a reply get to arrive before they are dropped.
constexpr uint32_t kSettleMs = kFamily.waits.replySettle;
}  // namespace

int CVX7K30UpgradeUtil::SendByte(uint8_t b) {
    if (!m_comPort.IsValid()) return 0;
    return m_comPort.Write(&b, 1) == 1 ? 1 : 0;
}

// One read attempt of one byte, of at most the port's read time-out for one
// byte and at most `limitMs`. An attempt that ends at once without a byte
// (the port is gone, the adapter was pulled) is followed by a short pause, so
// that the waits around it pass in time instead of in a busy loop.
int CVX7K30UpgradeUtil::ReadAttempt(uint8_t& b, uint32_t limitMs) {
    const uint32_t start = m_platform.TickMs();
    const int wait = static_cast<int>(std::min<uint32_t>(limitMs, CCommPort::ReadTimeoutMs(1)));
    if (m_comPort.IsValid() && m_comPort.ReadWithin(&b, 1, wait) == 1) return 1;
    const uint32_t spent = m_platform.TickMs() - start;
    if (spent < 10 && limitMs > spent) Pause(std::min<uint32_t>(100, limitMs - spent));
    return 0;
}

int CVX7K30UpgradeUtil::ReadByte() {
    uint8_t b = 0;
    if (RetryWithin(m_platform.TickMs(), m_replyTimeoutMs.load(),
                    [&](uint32_t leftMs) { return ReadAttempt(b, leftMs) == 1; })) {
        return b;
    }
    if (!StopRequested()) NoteFailure(vx::JobStep::ReplyTimeout);
    return -1;
}

void CVX7K30UpgradeUtil::DropStaleInput() {
    m_comPort.Purge(true, false);
}

int CVX7K30UpgradeUtil::ReadByteWithin(uint8_t& b, uint32_t limitMs) {
    const uint32_t start = m_platform.TickMs();
    for (;;) {
        if (StopRequested()) return 0;
        uint8_t got = 0;
        const int n = ReadAttempt(got, CCommPort::ReadTimeoutMs(1));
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
    DropStaleInput();
    const int written = m_comPort.Write(bytes, 4);
    if (!Pause(kFamily.waits.sizePause)) return 0;
    uint8_t reply = 0;
    const int got = ReadByteWithin(reply, kFamily.waits.sizeReply);
    if (got != 1) {
        // Also when the size did not get out whole: nothing answered it.
        NoteFailure(vx::JobStep::SizeUnanswered);
        return 0;
    }
    if (reply != kFamily.com.sizeAccepted) {
        NoteFailure(vx::JobStep::SizeRefused, reply);
        return 0;
    }
    if (written != 4) {
        NoteFailure(vx::JobStep::SizeUnanswered);
        return 0;
    }
    // A reply said twice (line noise, a late repeat) must not be taken for
    // the answer to the first frame: let such a byte arrive, then drop it
    // with everything else that came before the first frame.
    if (!Pause(kSettleMs)) return 0;
    return 1;
}

int CVX7K30UpgradeUtil::SendFrame(const uint8_t* frame, int count) {
    // Nothing that came before the frame is its answer.
    DropStaleInput();
    m_comPort.Write(frame, count);  // the reply alone decides
    return ReadByte();
}

int CVX7K30UpgradeUtil::SendBlock(uint8_t* block) {
    const int ack = AckByte();
    if (m_bShortReports.load() == 0) {
        const uint16_t crc = kFamily.frameCheck(block, kBlockSize);
        block[kBlockSize] = static_cast<uint8_t>(crc);
        block[kBlockSize + 1] = static_cast<uint8_t>(crc >> 8);
        for (int attempt = 1;; ++attempt) {
            const int reply = SendFrame(block, kFamily.sizes.frame);
            if (reply < 0) return -1;
            if (reply == ack) return 1;
            Log(GetRetransmitDataText());
            if (attempt >= kAttempts) return 0;
        }
    }
    uint8_t packet[kPacketSize + 2];
    for (int k = 0; k < kPacketsPerBlock; ++k) {
        std::memcpy(packet, block + kPacketSize * k, kPacketSize);
        const uint16_t crc = kFamily.frameCheck(packet, kPacketSize);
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
    const int blocks = vx::BlockCount(m_file.GetSize());
    if (!AnnounceImageSize(vx::TransferSize(blocks))) {
        if (!StopRequested()) Log(GetWrongAppFileText());  // the same text for both kinds; the step is noted
        return 0;
    }
    Log(GetUpdatingText());
    const int size = m_file.GetSize();
    for (int i = 1; i <= blocks; ++i) {
        // Only the last block may be short, and only by what the size says:
        // an image that shrank under the job must not go out as stale bytes.
        const int expected = vx::BlockBytes(i, blocks, size);
        if (m_file.Read(block, kBlockSize) != expected) {
            Log(GetTransferDataErrorText());
            NoteFailure(vx::JobStep::ImageReadShort);
            return 0;
        }
        const int sent = SendBlock(block);
        if (sent < 0) {  // no reply: the time-out has been logged
            NoteFailure(vx::JobStep::BlockUnanswered, i, blocks);
            return 0;
        }
        if (sent == 0) {
            Log(GetTransferDataErrorText());
            NoteFailure(vx::JobStep::BlockRejected, i, blocks);
            return 0;
        }
        BlockProgress(i, blocks);
    }
    return 1;
}
