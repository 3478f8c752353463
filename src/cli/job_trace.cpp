/*
 * Gathers the bytes a job exchanges into entries and formats each as a text line or a JSON line.
 * JobTrace holds one pending exchange under its mutex: Bytes extends it, or first emits it when
 * the new bytes don't belong to it, and Flush emits it once the line is quiet. When bytes are
 * joined, the last exchange stays pending until a Flush, so a job's end needs one with `all`.
 * `emit` runs with the lock held and must not call back into the same trace.
 */
#include "job_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "engine/device_text.h"

namespace vx::cli {

namespace {

// Whether the bytes read as text: three in four of them printable (or line
// ends and tabs).
bool LooksLikeText(const uint8_t* bytes, size_t count) {
    if (count == 0) return false;
    size_t printable = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        printable += (b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n' || b == '\t';
    }
    // Compares without dividing: 3 of 4 passes (12 >= 12), 2 of 3 does not (8 >= 9).
    return printable * 4 >= count * 3;
}

}  // namespace

TraceEntry MakeTraceEntry(double ms, bool sent, const std::vector<uint8_t>& bytes, size_t length, bool hidden) {
    TraceEntry e;
    e.ms = ms;
    e.sent = sent;
    e.length = std::max(length, bytes.size());
    // Returns before any byte is formatted, so neither `hex` nor `text` can carry the secret.
    if (hidden) {
        e.hex = kTraceHidden;
        return e;
    }
    // 32 bytes are shown in full; of 33, the first 16 are shown, followed by "(+17)".
    const size_t shown = e.length <= kTraceHexAll ? bytes.size() : std::min(bytes.size(), kTraceHexBytes);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < shown; ++i) {
        if (i) e.hex += ' ';
        e.hex += kHex[bytes[i] >> 4];
        e.hex += kHex[bytes[i] & 15];
    }
    if (shown < e.length) e.hex += " \xe2\x80\xa6 (+" + std::to_string(e.length - shown) + ")";
    // Only the bytes shown in hex are judged and escaped, so both forms cover the same bytes.
    if (LooksLikeText(bytes.data(), shown)) e.text = EscapeDeviceText(bytes.data(), shown);
    return e;
}

std::string TraceLine(const std::string& label, const TraceEntry& e) {
    char head[64];
    // "%.0f" alone would round 153.7 up to 154; the floor keeps 153, as in TraceJson.
    std::snprintf(head, sizeof head, "%.0f ms %s %zu B: ", std::floor(e.ms), e.sent ? "sent" : "received", e.length);
    std::string line = "trace: " + label + ": " + head + e.hex;
    if (!e.text.empty()) line += " \"" + e.text + "\"";
    return line + "\n";
}

std::string TraceJson(const std::string& device, const TraceEntry& e) {
    nlohmann::json j = {{"type", "trace"},        {"device", device},
                        {"ms", std::floor(e.ms)}, {"direction", e.sent ? "sent" : "received"},
                        {"length", e.length},     {"hex", e.hex}};
    if (!e.text.empty()) j["text"] = e.text;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void JobTrace::Start(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_start = now;
}

void JobTrace::Bytes(bool sent, const uint8_t* bytes, int count, double now) {
    if (count <= 0) return;
    const bool hidden = bytes == nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A secret is an exchange of its own: never joined to what is shown.
    if (m_pendingLength > 0 && (!m_join || sent != m_pendingSent || hidden || m_pendingHidden ||
                                now - m_pendingLast > kTraceGapS)) {
        EmitPending();
    }
    if (m_pendingLength == 0) {
        m_pendingSent = sent;
        m_pendingFirst = now;
        m_pendingHidden = hidden;
    }
    // Only the count of a secret is kept; m_pending stays empty for it.
    if (hidden) {
        m_pendingLength += static_cast<size_t>(count);
        m_pendingLast = now;
        if (!m_join) EmitPending();
        return;
    }
    // Only what a line can show is kept of a long exchange (a device may
    // send without end); its length is counted in full.
    const size_t keep =
        std::min(static_cast<size_t>(count), kTraceHexAll + 1 - std::min(kTraceHexAll + 1, m_pending.size()));
    // The buffer stops at 33 bytes: with 30 held and 10 arriving, 3 are added, and once it is full
    // none are.
    m_pending.insert(m_pending.end(), bytes, bytes + keep);
    m_pendingLength += static_cast<size_t>(count);
    m_pendingLast = now;
    if (!m_join) EmitPending();
}

void JobTrace::Flush(double now, bool all) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pendingLength > 0 && (all || now - m_pendingLast > kTraceGapS)) EmitPending();
}

// The caller must hold m_mutex. A pending length of 0 means that nothing is waiting; the state is
// reset before `emit` is called.
void JobTrace::EmitPending() {
    const TraceEntry e =
        MakeTraceEntry((m_pendingFirst - m_start) * 1000.0, m_pendingSent, m_pending, m_pendingLength, m_pendingHidden);
    m_pending.clear();
    m_pendingLength = 0;
    m_pendingHidden = false;
    m_emit(e);
}

}  // namespace vx::cli
