#include "ui/reg_settings.h"

#include <algorithm>
#include <filesystem>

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
    if (lock.Held()) m_store.RemoveLeftovers();
    const std::string& path = m_store.Path();
    const std::string notKept = "Choices made now are not kept.\n";
    std::string error;
    switch (m_store.Load(m_doc, &error, &m_stamp)) {
        case RegFileStore::LoadResult::Ok:
            if (m_doc.Find(FullKeyPath())) {
                m_hKey = true;
                m_docCurrent = true;
                return;
            }
            break;
        case RegFileStore::LoadResult::Missing:
            break;
        case RegFileStore::LoadResult::Unreadable:
            // Not ours to replace: it may hold the user's settings, readable
            // again once the cause is mended. Nothing is stored this time.
            m_notice = "Settings: " + path + "\n" + error + ".\n" + notKept;
            return;
        case RegFileStore::LoadResult::Bad: {
            // Not a settings file: kept aside, never overwritten; the
            // settings begin afresh.
            std::string keptAs, why;
            if (!m_store.SetAside(&keptAs, &why)) {
                m_notice =
                    "Settings: " + path + "\nis not a settings file (" + error + ") and " + why + ".\n" + notKept;
                return;
            }
            m_notice = "Settings: " + path + "\nis not a settings file (" + error + ").\nKept as " +
                       std::filesystem::path(keptAs).filename().string() + "; the settings begin afresh.\n";
            m_doc.Clear();
            break;
        }
    }
    m_doc.FindOrAdd(FullKeyPath());
    m_hKey = m_store.Save(m_doc, &m_stamp, &error);
    m_docCurrent = m_hKey;
    if (!m_hKey && !path.empty()) m_notice += "Settings: " + path + "\n" + error + ".\n" + notKept;
}

bool CRegSettings::Current() {
    if (!m_hKey) return false;
    const RegFileStore::Stamp now = m_store.CurrentStamp();
    if (m_docCurrent && now == m_stamp) return true;
    // Changed since it was read: another instance saved, or the user
    // edited it.
    RegDocument doc;
    RegFileStore::Stamp stamp;
    switch (m_store.Load(doc, nullptr, &stamp)) {
        case RegFileStore::LoadResult::Ok:
        case RegFileStore::LoadResult::Missing:  // reads find nothing; a write makes it anew
            m_doc = std::move(doc);
            m_stamp = stamp;
            m_docCurrent = true;
            return true;
        case RegFileStore::LoadResult::Bad:
        case RegFileStore::LoadResult::Unreadable:
            break;
    }
    m_docCurrent = false;
    return false;
}

bool CRegSettings::QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    if (!Current()) return false;
    const vx::ui::RegKey* key = m_doc.Find(FullKeyPath());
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
    if (!Current()) return false;  // changed under us into something else; leave it alone
    vx::ui::RegKey& key = m_doc.FindOrAdd(FullKeyPath());
    if (const vx::ui::RegValue* old = key.Find(name); old && old->type == type && old->data == data) {
        return true;  // stored already
    }
    key.Set(vx::ui::RegValue{name, type, data});
    if (!m_store.Save(m_doc, &m_stamp)) {
        m_docCurrent = false;  // the file kept what it held: read it again
        return false;
    }
    return true;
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
