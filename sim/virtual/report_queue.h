// The input reports a simulated HID interface has sent and the host has not
// read yet, each due at its instant, in the order they were sent. Not locked:
// its owner's lock guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vx::virt {

class ReportQueue {
public:
    // Queues a report that reaches the host at `atUs` (no sooner than the
    // report queued before it: the caller keeps the order).
    void Push(uint64_t atUs, const uint8_t* data, size_t count) {
        m_reports.push_back({atUs, std::vector<uint8_t>(data, data + count)});
    }
    bool Empty() const { return m_reports.empty(); }
    // The instant of the next report (only when there is one).
    uint64_t NextDueUs() const { return m_reports.front().atUs; }
    // The next report, if it is due by `nowUs`, as a read hands it out: its
    // first `count` bytes copied to `buffer`, its whole length returned (so
    // that the caller sees a report longer than it wants). -1 when none is
    // due.
    int PopDue(uint64_t nowUs, uint8_t* buffer, int count) {
        if (m_reports.empty() || m_reports.front().atUs > nowUs) return -1;
        const Report r = std::move(m_reports.front());
        m_reports.pop_front();
        const size_t n = std::min(r.bytes.size(), static_cast<size_t>(std::max(count, 0)));
        std::copy(r.bytes.begin(), r.bytes.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        return static_cast<int>(r.bytes.size());
    }
    // Throws away what has arrived by `nowUs`; what is still on its way stays.
    void DropDue(uint64_t nowUs) {
        while (!m_reports.empty() && m_reports.front().atUs <= nowUs) m_reports.pop_front();
    }
    void Clear() { m_reports.clear(); }

private:
    struct Report {
        uint64_t atUs;
        std::vector<uint8_t> bytes;
    };
    std::deque<Report> m_reports;
};

}  // namespace vx::virt
