// What --verbose shows of a job: every exchange with the device, one line
// each, with the time since the job started, for a user who must report a
// problem. Bytes of a serial line that follow each other closely in one
// direction make one exchange; every HID report is one.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vx::cli {

struct TraceEntry {
    double ms = 0;  // since the job started, at its first byte
    bool sent = false;
    size_t length = 0;
    std::string hex;   // "31 32", cut after kTraceHexBytes: "01 02 … (+242)"
    std::string text;  // the bytes shown as escaped text; "" for binary
};

// Bytes shown in hex in full up to this many; a longer exchange shows its
// first kTraceHexBytes and how many more there were.
inline constexpr size_t kTraceHexAll = 32;
inline constexpr size_t kTraceHexBytes = 16;
// A quiet line this long ends a serial exchange.
inline constexpr double kTraceGapS = 0.05;

// `bytes`: the exchange's first bytes (all of them, or at least
// kTraceHexAll + 1); `length`: how many it had (0: bytes.size()).
// `hidden`: a secret (a handshake word): its length only is shown.
TraceEntry MakeTraceEntry(double ms, bool sent, const std::vector<uint8_t>& bytes, size_t length = 0,
                          bool hidden = false);
// What a trace shows in place of a secret's bytes.
inline constexpr char kTraceHidden[] = "(a handshake word, not shown)";
// `label`: "trace: pts/3: 153 ms sent 1 B: 31 \"1\"".
std::string TraceLine(const std::string& label, const TraceEntry& entry);
// The same as a JSON line for the record.
std::string TraceJson(const std::string& device, const TraceEntry& entry);

// Collects one job's bytes into exchanges and hands each, once complete, to
// `emit`, in order. Safe to use from the job's thread and the thread that
// shows the jobs; `emit` is called under the trace's own lock.
class JobTrace {
public:
    JobTrace(bool joinBytes, std::function<void(const TraceEntry&)> emit)
        : m_join(joinBytes), m_emit(std::move(emit)) {}

    void Start(double now);
    // `bytes` null: `count` bytes of a secret, shown as its length only.
    void Bytes(bool sent, const uint8_t* bytes, int count, double now);
    // Hands on an exchange that has ended: all of it (`all`), or one whose
    // line has been quiet for kTraceGapS.
    void Flush(double now, bool all);

private:
    void EmitPending();

    const bool m_join;
    const std::function<void(const TraceEntry&)> m_emit;
    std::mutex m_mutex;
    double m_start = 0;
    bool m_pendingSent = false;
    double m_pendingFirst = 0, m_pendingLast = 0;
    std::vector<uint8_t> m_pending;  // the first bytes, as many as a line shows
    size_t m_pendingLength = 0;
    bool m_pendingHidden = false;
};

}  // namespace vx::cli
