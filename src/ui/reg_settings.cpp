#include "ui/reg_settings.h"

#include <algorithm>

using vx::ui::RegDocument;
using vx::ui::RegFileStore;

CRegSettings::CRegSettings(std::string keyPath) : CRegSettings(std::move(keyPath), vx::ui::DefaultSettingsPath()) {}

CRegSettings::CRegSettings(std::string keyPath, std::string storePath)
    : m_strKeyPath(std::move(keyPath)), m_store(std::move(storePath)) {
    OpenKey();
}

CRegSettings::~CRegSettings() = default;

void CRegSettings::OpenKey() {
    auto lock = m_store.Locked();
    RegDocument doc;
    switch (m_store.Load(doc)) {
        case RegFileStore::LoadResult::Ok:
            if (doc.Find(FullKeyPath())) {
                m_hKey = true;
                return;
            }
            break;
        case RegFileStore::LoadResult::Missing:
            break;
        case RegFileStore::LoadResult::Bad:
            // A file that is not ours to read is kept aside, never
            // overwritten; the settings begin afresh.
            if (!m_store.SetAside()) return;
            doc = RegDocument{};
            break;
    }
    doc.FindOrAdd(FullKeyPath());
    m_hKey = m_store.Save(doc);
}

bool CRegSettings::QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    if (!m_hKey) return false;
    RegDocument doc;
    if (m_store.Load(doc) != RegFileStore::LoadResult::Ok) return false;
    const vx::ui::RegKey* key = doc.Find(FullKeyPath());
    if (!key) return false;
    const vx::ui::RegValue* value = key->Find(name);
    if (!value) return false;
    type = value->type;
    data = value->data;
    return true;
}

bool CRegSettings::SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    if (!m_hKey) return false;
    // A name must stay one quoted text on one line of the file.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return false;
    }
    auto lock = m_store.Locked();
    RegDocument doc;
    const auto loaded = m_store.Load(doc);
    if (loaded == RegFileStore::LoadResult::Bad) return false;  // changed under us; leave it alone
    doc.FindOrAdd(FullKeyPath()).Set(vx::ui::RegValue{name, type, data});
    return m_store.Save(doc);
}

uint32_t CRegSettings::ReadNumber(const std::string& name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!QueryValue(name, type, data) || data.size() > 4) return 0xFFFFFFFFu;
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
    if ((type == vx::ui::kRegSz || type == vx::ui::kRegExpandSz) && n >= 1 && data[n - 1] == 0) usable = true;
    if (type == vx::ui::kRegMultiSz && ((n >= 2 && data[n - 1] == 0 && data[n - 2] == 0) || (n == 1 && data[0] == 0))) {
        usable = true;
    }
    if (!usable) return {};
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
}

void CRegSettings::WriteNumber(const std::string& name, uint32_t value) {
    SetValue(name, vx::ui::kRegDword,
             {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
              static_cast<uint8_t>(value >> 24)});
}

void CRegSettings::WriteString(const std::string& name, const std::string& value) {
    std::vector<uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    SetValue(name, vx::ui::kRegSz, data);
}
