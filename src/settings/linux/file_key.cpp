// A key of the per-user registry kept in the settings file. The file is
// parsed once and read again only when it has changed (another instance
// saved, the user edited it); every change is written back at once,
// atomically, with the file locked against other instances meanwhile.
#include <algorithm>
#include <filesystem>

#include "settings/config_dir.h"
#include "settings/linux/reg_file_store.h"
#include "settings/reg_text.h"
#include "settings/settings_key.h"

namespace vx::settings {

namespace {

class FileKey final : public ISettingsKey {
public:
    FileKey(const std::string& keyPath, std::string storePath)
        : m_fullPath("HKEY_CURRENT_USER\\" + keyPath), m_store(std::move(storePath)) {}

    // False when the key can be neither read nor created; `notice` says why.
    bool Open(std::string& notice);

    bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) override;
    bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) override;
    std::vector<std::string> ValueNames() override;

private:
    // Reads the file into `doc`; Bad also for a text that does not parse.
    RegFileStore::LoadResult Load(RegDocument& doc, std::string* error, RegFileStore::Stamp* stamp) const;
    // Brings m_doc up to the file as it is now; false when the file is no
    // longer one that can be used.
    bool Current();

    std::string m_fullPath;  // with its root
    RegFileStore m_store;
    RegDocument m_doc;            // the file's content, as of m_stamp
    RegFileStore::Stamp m_stamp;  // the version of the file m_doc holds
    bool m_docCurrent = false;    // false: read the file again
};

RegFileStore::LoadResult FileKey::Load(RegDocument& doc, std::string* error, RegFileStore::Stamp* stamp) const {
    doc.Clear();
    std::string text;
    const RegFileStore::LoadResult result = m_store.Load(text, error, stamp);
    if (result != RegFileStore::LoadResult::Ok) return result;
    if (!ParseRegText(text, doc, error)) {
        doc.Clear();
        return RegFileStore::LoadResult::Bad;
    }
    return result;
}

bool FileKey::Open(std::string& notice) {
    auto lock = m_store.Locked();
    if (lock.Held()) m_store.RemoveLeftovers();
    const std::string& path = m_store.Path();
    const std::string notKept = "Choices made now are not kept.\n";
    std::string error;
    switch (Load(m_doc, &error, &m_stamp)) {
        case RegFileStore::LoadResult::Ok:
            if (m_doc.Find(m_fullPath)) {
                m_docCurrent = true;
                return true;
            }
            break;
        case RegFileStore::LoadResult::Missing:
            break;
        case RegFileStore::LoadResult::Unreadable:
            // Not ours to replace: it may hold the user's settings, readable
            // again once the cause is mended. Nothing is stored this time.
            notice = "Settings: " + path + "\n" + error + ".\n" + notKept;
            return false;
        case RegFileStore::LoadResult::Bad: {
            // Not a settings file: kept aside, never overwritten; the
            // settings begin afresh.
            std::string keptAs, why;
            if (!m_store.SetAside(&keptAs, &why)) {
                notice = "Settings: " + path + "\nis not a settings file (" + error + ") and " + why + ".\n" + notKept;
                return false;
            }
            notice = "Settings: " + path + "\nis not a settings file (" + error + ").\nKept as " +
                     std::filesystem::path(keptAs).filename().string() + "; the settings begin afresh.\n";
            m_doc.Clear();
            break;
        }
    }
    m_doc.FindOrAdd(m_fullPath);
    const bool saved = m_store.Save(FormatRegText(m_doc), &m_stamp, &error);
    m_docCurrent = saved;
    if (!saved && !path.empty()) notice += "Settings: " + path + "\n" + error + ".\n" + notKept;
    return saved;
}

bool FileKey::Current() {
    const RegFileStore::Stamp now = m_store.CurrentStamp();
    if (m_docCurrent && now == m_stamp) return true;
    // Changed since it was read: another instance saved, or the user
    // edited it.
    RegDocument doc;
    RegFileStore::Stamp stamp;
    switch (Load(doc, nullptr, &stamp)) {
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

bool FileKey::QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data) {
    if (!Current()) return false;
    const RegKey* key = m_doc.Find(m_fullPath);
    if (!key) return false;
    const RegValue* value = key->Find(name);
    if (!value) return false;
    type = value->type;
    data = value->data;
    return true;
}

bool FileKey::SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
    // A name must stay one quoted text on one line of the file.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return false;
    }
    auto lock = m_store.Locked();
    if (!Current()) return false;  // changed under us into something else; leave it alone
    RegKey& key = m_doc.FindOrAdd(m_fullPath);
    if (const RegValue* old = key.Find(name); old && old->type == type && old->data == data) {
        return true;  // stored already
    }
    key.Set(RegValue{name, type, data});
    if (!m_store.Save(FormatRegText(m_doc), &m_stamp)) {
        m_docCurrent = false;  // the file kept what it held: read it again
        return false;
    }
    return true;
}

std::vector<std::string> FileKey::ValueNames() {
    std::vector<std::string> names;
    if (!Current()) return names;
    if (const RegKey* key = m_doc.Find(m_fullPath)) {
        for (const RegValue& value : key->Values()) names.push_back(value.name);
    }
    return names;
}

}  // namespace

std::unique_ptr<ISettingsKey> OpenUserKey(const std::string& keyPath, const std::string& storePath,
                                          std::string& notice) {
    auto key = std::make_unique<FileKey>(keyPath, storePath);
    if (!key->Open(notice)) return nullptr;
    return key;
}

std::string DefaultSettingsPath() {
    const std::string dir = UserConfigDir();
    return dir.empty() ? std::string() : dir + "/settings.reg";
}

}  // namespace vx::settings
