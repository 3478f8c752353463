// A key of the real per-user registry (HKEY_CURRENT_USER). Reads and writes
// go to the registry every time; nothing is kept here.
#include <algorithm>

#include "settings/settings_key.h"

#include "platform/win32/windows_api.h"

namespace vx::settings {

static_assert(kRegNone == REG_NONE && kRegSz == REG_SZ && kRegExpandSz == REG_EXPAND_SZ && kRegBinary == REG_BINARY &&
              kRegDword == REG_DWORD && kRegMultiSz == REG_MULTI_SZ);

namespace {

// Longest value data read at all; longer data is unusable for every read.
constexpr DWORD kMaxValueBytes = 64 * 1024;
// Longest value name listed, in characters (the registry's own limit).
constexpr DWORD kMaxNameChars = 16383;

class RegistryKey final : public ISettingsKey {
public:
    explicit RegistryKey(HKEY key) : m_key(key) {}
    ~RegistryKey() override { RegCloseKey(m_key); }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) override {
        DWORD valueType = 0;
        DWORD size = 0;
        if (RegQueryValueExA(m_key, name.c_str(), nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS) {
            return false;
        }
        if (size > kMaxValueBytes) return false;
        std::vector<uint8_t> bytes(std::max<DWORD>(size, 1));
        DWORD got = size;
        if (RegQueryValueExA(m_key, name.c_str(), nullptr, &valueType, bytes.data(), &got) != ERROR_SUCCESS) {
            return false;  // missing now, or grown since the first look
        }
        bytes.resize(got);
        type = valueType;
        data = std::move(bytes);
        return true;
    }

    bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) override {
        if (data.size() > kMaxValueBytes) return false;
        return RegSetValueExA(m_key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                              static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
    }

    std::vector<std::string> ValueNames() override {
        std::vector<std::string> names;
        std::vector<char> name(kMaxNameChars + 1);
        for (DWORD index = 0;; ++index) {
            DWORD length = static_cast<DWORD>(name.size());
            if (RegEnumValueA(m_key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            names.emplace_back(name.data(), length);
        }
        return names;
    }

private:
    HKEY m_key;
};

}  // namespace

std::unique_ptr<ISettingsKey> OpenUserKey(const std::string& keyPath, const std::string& storePath, std::string&) {
    // Registry failures are not reported: the notice stays empty.
    const std::string path = storePath.empty() ? keyPath : storePath + "\\" + keyPath;
    const REGSAM access = KEY_READ | KEY_WRITE;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, access, &key) == ERROR_SUCCESS) {
        return std::make_unique<RegistryKey>(key);
    }
    key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        return std::make_unique<RegistryKey>(key);
    }
    return nullptr;
}

std::string DefaultSettingsPath() {
    return {};
}

}  // namespace vx::settings
