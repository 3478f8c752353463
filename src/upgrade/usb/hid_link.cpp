/*
 * Builds the output reports of a job and hands them to the port, and reads input reports back.
 * Each write starts from a zeroed buffer of the long size with the report ID first; the caller
 * says which size goes out, as no choice is remembered here. WriteReport bounds the writes other
 * than the probe's, and counts a partial one as failed.
 */
#include "upgrade/usb/hid_link.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace vx {

namespace {

constexpr const DeviceFamily& kFamily = kVx7k30;
constexpr const UsbBytes& kBytes = kFamily.usbBytes;
constexpr int kShortReport = kFamily.sizes.shortReport;
constexpr int kLongReport = kFamily.sizes.longReport;
constexpr int kShortData = kFamily.sizes.shortReportData;
constexpr int kLongData = kFamily.sizes.longReportData;
static_assert(2 + kShortData <= kShortReport && 1 + kLongData <= kLongReport);

void PutLittleEndian32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

bool HidLink::WriteReport(const uint8_t* report, int length) {
    if (!m_port.IsValid()) return false;
    // Without the cap, a limit above INT_MAX would turn negative in the cast to int.
    const int limit = static_cast<int>(std::min<uint32_t>(m_writeLimitMs, INT_MAX));
    return m_port.WriteWithin(report, length, limit) == length;
}

bool HidLink::WriteCommand(uint8_t cmd, bool shortReports) {
    uint8_t report[kLongReport] = {kBytes.reportId, cmd};
    return WriteReport(report, shortReports ? kShortReport : kLongReport);
}

void HidLink::ProbeLong(uint8_t cmd) {
    uint8_t report[kLongReport] = {kBytes.reportId, cmd};
    if (m_port.IsValid()) m_port.WriteWithin(report, kLongReport, static_cast<int>(kFamily.waits.probe));
}

bool HidLink::WriteLength(uint32_t count, bool shortReports) {
    uint8_t report[kLongReport] = {kBytes.reportId, kBytes.lengthCommand};
    // Fills bytes 2 to 5, lowest first: 0x00012345 goes out as 45 23 01 00.
    PutLittleEndian32(report + 2, count);
    return WriteReport(report, shortReports ? kShortReport : kLongReport);
}

bool HidLink::WriteData(const uint8_t* data, bool shortReports) {
    uint8_t report[kLongReport] = {kBytes.reportId};
    if (shortReports) {
        report[1] = kBytes.dataCommand;
        // Reads a full kShortData bytes whatever is left of the image, so the caller pads a short
        // last block.
        std::memcpy(report + 2, data, kShortData);
        return WriteReport(report, kShortReport);
    }
    std::memcpy(report + 1, data, kLongData);
    return WriteReport(report, kLongReport);
}

int HidLink::ReadReport(uint8_t* buffer, int timeoutMs) {
    if (!m_port.IsValid()) return 0;
    // The buffer must hold kInputReportSize bytes. The count alone does not prove a valid report;
    // IsReport also checks the ID.
    return m_port.ReadWithin(buffer, kInputReportSize, timeoutMs);
}

}  // namespace vx
