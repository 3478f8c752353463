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

int CVX7K30UpgradeUtil::ReadByte() {
    uint8_t b = 0;
    if (RetryWithin(m_platform.TickMs(), m_job.replyTimeoutMs,
                    [&](uint32_t leftMs) { return m_serialLink.ReadAttempt(b, leftMs) == 1; })) {
        return b;
    }
    if (!StopRequested()) NoteFailure(vx::JobStep::ReplyTimeout);
    return -1;
}

int CVX7K30UpgradeUtil::AnnounceImageSize(uint32_t size) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
    m_serialLink.DropStaleInput();
    const int written = m_serialLink.Write(bytes, 4);
    if (!Pause(kFamily.waits.sizePause)) return 0;
    uint8_t reply = 0;
    const int got = m_serialLink.ReadByteWithin(reply, kFamily.waits.sizeReply);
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
    m_serialLink.DropStaleInput();
    m_serialLink.Write(frame, count);  // the reply alone decides
    return ReadByte();
}

CVX7K30UpgradeUtil::BlockResult CVX7K30UpgradeUtil::SendBlock(uint8_t* block) {
    const int ack = AckByte();
    if (m_bShortReports.load() == 0) {
        const uint16_t crc = kFamily.frameCheck(block, kBlockSize);
        block[kBlockSize] = static_cast<uint8_t>(crc);
        block[kBlockSize + 1] = static_cast<uint8_t>(crc >> 8);
        for (int attempt = 1;; ++attempt) {
            const int reply = SendFrame(block, kFamily.sizes.frame);
            if (reply < 0) return BlockResult::Unanswered;
            if (reply == ack) return BlockResult::Acknowledged;
            Log(GetRetransmitDataText());
            if (attempt >= kAttempts) return BlockResult::Rejected;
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
            if (reply < 0) return BlockResult::Unanswered;
            if (reply == ack) break;
            Log(GetRetransmitDataText());
            if (attempt >= kAttempts) return BlockResult::Rejected;
        }
    }
    return BlockResult::Acknowledged;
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
        const BlockResult sent = SendBlock(block);
        if (sent == BlockResult::Unanswered) {  // the time-out has been logged
            NoteFailure(vx::JobStep::BlockUnanswered, i, blocks);
            return 0;
        }
        if (sent == BlockResult::Rejected) {
            Log(GetTransferDataErrorText());
            NoteFailure(vx::JobStep::BlockRejected, i, blocks);
            return 0;
        }
        BlockProgress(i, blocks);
    }
    return 1;
}
