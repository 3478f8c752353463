// The program's settings: typed values under one key of the per-user
// registry. No failure is reported to the caller: a read that cannot be
// served gives its "missing" result and a write that cannot be made is
// dropped. What went wrong when the key was opened is kept for the program
// to show (Notice()).
//
// On Linux the per-user registry is one file (see reg_file.h). It is parsed
// once and read again only when it has changed (another instance saved, the
// user edited it); every change is written back at once, atomically.
#pragma once

#if defined(_WIN32)
// The real registry.
#include "ui/win32/reg_settings_win32.h"
#else

#include <cstdint>
#include <string>
#include <vector>

#include "ui/reg_file.h"

class CRegSettings {
public:
    // Opens the key below HKEY_CURRENT_USER, creating it when it does not
    // exist; the store is the user's settings file.
    explicit CRegSettings(std::string keyPath);
    // The same on the settings file at `storePath`.
    CRegSettings(std::string keyPath, std::string storePath);
    ~CRegSettings();
    CRegSettings(const CRegSettings&) = delete;
    CRegSettings& operator=(const CRegSettings&) = delete;

    // At most 4 bytes of data of any type, little-endian, bytes that the
    // data do not cover read as 0xFF; 0xFFFFFFFF when missing or longer.
    uint32_t ReadNumber(const std::string& name);
    // The text up to its first zero byte, for REG_SZ and REG_EXPAND_SZ data
    // that end with a zero byte and REG_MULTI_SZ data that end with two (or
    // are one); "" for every other value, and for data over 1024 bytes.
    std::string ReadString(const std::string& name);
    // REG_DWORD, 4 bytes little-endian.
    void WriteNumber(const std::string& name, uint32_t value);
    // REG_SZ, the text's bytes and one zero byte.
    void WriteString(const std::string& name, const std::string& value);

    // The value as stored; false when missing or the key is not open.
    bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data);
    // Stores a value of any type; false when it could not be stored.
    bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);

    // False when the key could be neither opened nor created.
    bool IsOpen() const { return m_hKey; }
    // For the user, when opening met a problem (a settings file that cannot
    // be read, one that was set aside): a few short lines, each ending in
    // '\n'. Empty otherwise.
    const std::string& Notice() const { return m_notice; }
    const std::string& KeyPath() const { return m_strKeyPath; }
    const std::string& StorePath() const { return m_store.Path(); }

    static constexpr size_t kMaxStringBytes = 1024;

private:
    void OpenKey();
    // Brings m_doc up to the file as it is now; false when the file is no
    // longer one that can be used.
    bool Current();
    std::string FullKeyPath() const { return "HKEY_CURRENT_USER\\" + m_strKeyPath; }

    std::string m_strKeyPath;
    bool m_hKey = false;  // the key is open
    vx::ui::RegFileStore m_store;
    vx::ui::RegDocument m_doc;            // the file's content, as of m_stamp
    vx::ui::RegFileStore::Stamp m_stamp;  // the version of the file m_doc holds
    bool m_docCurrent = false;            // false: read the file again
    std::string m_notice;
};

#endif  // _WIN32
