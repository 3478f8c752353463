// A scripted device on the virtual clock: whatever bytes a device sends, at
// whatever moment, a COM job ends (no hang, no crash) and its texts are
// well-formed UTF-8 that carries no control character from the device.
//
// Input: byte 0 picks the job (kind, target); then records of
// [delay in 10 ms steps][length][bytes...], one per write of the host: the
// answer the device gives to that write.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/virtual/virtual_platform.h"
#include "upgrade/vx7k30_upgrade_util.h"

namespace {

class ScriptedDevice final : public vx::virt::IDeviceModel {
public:
    ScriptedDevice(const uint8_t* data, size_t size) : m_script(data, data + size) {}
    void OnHostBytes(const uint8_t*, size_t, vx::virt::DeviceLink& link) override {
        if (m_pos + 2 > m_script.size()) return;
        const uint64_t delayUs = static_cast<uint64_t>(m_script[m_pos]) * 10000u;
        size_t length = m_script[m_pos + 1];
        m_pos += 2;
        if (length > m_script.size() - m_pos) length = m_script.size() - m_pos;
        if (length) link.Send(m_script.data() + m_pos, length, delayUs, link.HostBaud());
        m_pos += length;
    }

private:
    std::vector<uint8_t> m_script;
    size_t m_pos = 0;
};

// Whether a text is well-formed UTF-8 without a character that steers a
// terminal instead of showing: C0 and C1 controls, DEL, the line and
// paragraph separators, the bidirectional controls. Only the line end that a
// text carries as its own may be there.
bool SafeToShow(const std::string& text) {
    const size_t end =
        text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 ? text.size() - 2 : text.size();
    for (size_t i = 0; i < end;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0, min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n > end) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
            return false;
        i += n;
    }
    return true;
}

class Collector final : public CZRUpgradeCallback {
public:
    void OnUpgradeMessage(std::string text) override {
        if (!SafeToShow(text)) std::abort();
    }
    void OnUpgradeComplete(int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_done = true;
        m_cv.notify_all();
    }
    bool Wait(int& result) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_done; })) return false;
        result = m_result;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_result = 0;
};

std::string ImagePath() {
    static const std::string path = [] {
        char name[] = "/tmp/vx_fuzz_image_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            const std::vector<uint8_t> image(600, 0x5A);
            if (write(fd, image.data(), image.size()) < 0) std::abort();
            close(fd);
        }
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int kind = data[0] & 1;
    const int object = (data[0] >> 1) & 1;
    vx::virt::VirtualPlatform platform;
    platform.AddDevice("/dev/ttyFZ0", std::make_shared<ScriptedDevice>(data + 1, size - 1));
    Collector collector;
    int result = -1;
    {
        CVX7K30UpgradeUtil upgrader(&platform);
        upgrader.SetReplyTimeoutMs(2000);
        if (!upgrader.StartComUpgrade(ImagePath(), kind, object, "ttyFZ0", 115200, &collector)) std::abort();
        if (!collector.Wait(result)) std::abort();  // a job that never ends
    }
    return 0;
}
