/*
 * Opens one registry key in the constructor and keeps its handle until the destructor closes it.
 * The typed reads and writes all pass through QueryValue and SetValue, which check for a null
 * handle, so an object whose key could not be opened still takes every call. QueryValue hands back
 * raw bytes with their type; ReadNumber and ReadString then decide whether those bytes are usable.
 */
#include "ui/reg_settings.h"

#include <algorithm>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vx::ui {
// The registry itself, not a file: an empty store path.
std::string DefaultSettingsPath() { return {}; }
}  // namespace vx::ui

namespace {
// Longest value data read at all; longer data is unusable for every read.
constexpr DWORD kMaxValueBytes = 64 * 1024;
HKEY Key(void* key) { return static_cast<HKEY>(key); }
}  // namespace

CRegSettings::CRegSettings(std::string keyPath) : CRegSettings(std::move(keyPath), std::string()) {}

CRegSettings::CRegSettings(std::string keyPath, std::string storePath)
    : m_strKeyPath(std::move(keyPath)), m_strStorePath(std::move(storePath)) {
    // With store path "A" and key path "B" this gives "A\B"; with no store path it is just "B".
    const std::string path = m_strStorePath.empty() ? m_strKeyPath : m_strStorePath + "\\" + m_strKeyPath;
    const REGSAM access = KEY_READ | KEY_WRITE;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, access, &key) != ERROR_SUCCESS) {
        key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                            &key, nullptr) != ERROR_SUCCESS) {
            key = nullptr;
        }
    }
    m_hKey = key;
}

CRegSettings::~CRegSettings() {
    if (m_hKey) RegCloseKey(Key(m_hKey));
}

bool CRegSettings::QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    if (!m_hKey) return false;
    DWORD valueType = 0;
    DWORD size = 0;
    if (RegQueryValueExA(Key(m_hKey), name.c_str(), nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    if (size > kMaxValueBytes) return false;
    // At least one byte, so that the buffer pointer is not null for an empty value: with a null
    // pointer the call would only report the size again.
    std::vector<uint8_t> bytes(std::max<DWORD>(size, 1));
    DWORD got = size;
    if (RegQueryValueExA(Key(m_hKey), name.c_str(), nullptr, &valueType, bytes.data(), &got) != ERROR_SUCCESS) {
        return false;  // missing now, or grown since the first look
    }
    // The value may have shrunk between the two calls; only the bytes of the second one count.
    bytes.resize(got);
    type = valueType;
    data = std::move(bytes);
    return true;
}

bool CRegSettings::SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    if (!m_hKey || data.size() > kMaxValueBytes) return false;
    return RegSetValueExA(Key(m_hKey), name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                          static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

uint32_t CRegSettings::ReadNumber(const std::string& name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(name, type, data) || data.size() > 4) return 0xFFFFFFFFu;
    // The type is not checked, and bytes that short data lacks stay 0xFF: the single byte 05 reads
    // as 0xFFFFFF05. A stored 0xFFFFFFFF looks the same as a missing value.
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(data.begin(), data.end(), bytes);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

std::string CRegSettings::ReadString(const std::string& name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(name, type, data) || data.size() > kMaxStringBytes) return {};
    const size_t n = data.size();
    bool usable = n == 0;
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && n >= 1 && data[n - 1] == 0) usable = true;
    if (type == REG_MULTI_SZ && ((n >= 2 && data[n - 1] == 0 && data[n - 2] == 0) || (n == 1 && data[0] == 0))) {
        usable = true;
    }
    if (!usable) return {};
    // Stops at the first zero, so a REG_MULTI_SZ value gives only its first text.
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
}

void CRegSettings::WriteNumber(const std::string& name, uint32_t value) {
    // Low byte first, the order ReadNumber puts together again: 0x12345678 is stored as 78 56 34
    // 12.
    SetValue(name, REG_DWORD,
             {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
              static_cast<uint8_t>(value >> 24)});
}

void CRegSettings::WriteString(const std::string& name, const std::string& value) {
    std::vector<uint8_t> data(value.begin(), value.end());
    // ReadString refuses a non-empty REG_SZ value without this final zero. It counts towards
    // kMaxStringBytes, so the longest text that reads back has 1023 bytes.
    data.push_back(0);
    SetValue(name, REG_SZ, data);
}
