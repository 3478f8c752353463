/*
 * Gives typed reads and writes over one settings key. The constructor asks OpenUserKey() for the
 * key once and later calls go through m_hKey; when that is null, reads give their missing result
 * and writes do nothing. Numbers and texts are both built on QueryValue() and SetValue().
 */
#include "ui/reg_settings.h"

#include <algorithm>

using vx::settings::kRegDword;
using vx::settings::kRegExpandSz;
using vx::settings::kRegMultiSz;
using vx::settings::kRegSz;

CRegSettings::CRegSettings(std::string keyPath)
    : CRegSettings(std::move(keyPath), vx::settings::DefaultSettingsPath()) {}

CRegSettings::CRegSettings(std::string keyPath, std::string storePath) : m_strKeyPath(std::move(keyPath)) {
    m_hKey = vx::settings::OpenUserKey(m_strKeyPath, storePath, m_notice);
}

CRegSettings::~CRegSettings() = default;

bool CRegSettings::QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    return m_hKey && m_hKey->QueryValue(name, type, data);
}

bool CRegSettings::SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    return m_hKey && m_hKey->SetValue(name, type, data);
}

std::vector<std::string> CRegSettings::ValueNames() {
    return m_hKey ? m_hKey->ValueNames() : std::vector<std::string>();
}

uint32_t CRegSettings::ReadNumber(const std::string& name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(name, type, data) || data.size() > 4) return 0xFFFFFFFFu;
    // High bytes that the data do not cover stay 0xFF: the single byte 05 reads as 0xFFFFFF05, not
    // as 5.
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
    // Empty data count as an empty text whatever their type. Otherwise the terminator must be
    // there: 61 62 under REG_SZ gives an empty result, not ab.
    bool usable = n == 0;
    if ((type == kRegSz || type == kRegExpandSz) && n >= 1 && data[n - 1] == 0) usable = true;
    if (type == kRegMultiSz && ((n >= 2 && data[n - 1] == 0 && data[n - 2] == 0) || (n == 1 && data[0] == 0))) {
        usable = true;
    }
    if (!usable) return {};
    // Data that are not empty hold a zero byte by now, so the search stops there; a REG_MULTI_SZ
    // value yields its first text.
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
}

void CRegSettings::WriteNumber(const std::string& name, uint32_t value) {
    // The result is dropped, so a caller that must know whether the value was stored has to use
    // SetValue() directly.
    SetValue(name, kRegDword,
             {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
              static_cast<uint8_t>(value >> 24)});
}

void CRegSettings::WriteString(const std::string& name, const std::string& value) {
    std::vector<uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    SetValue(name, kRegSz, data);
}
