// The program's settings: typed values under one key of the per-user
// registry, read and written by the rules the registry's own readers follow
// (what counts as a number, what as a text, how long a text may be). No
// failure is reported to the caller: a read that cannot be served gives its
// "missing" result and a write that cannot be made is dropped. What went
// wrong when the key was opened is kept for the program to show (Notice()).
//
// The values are kept by the store of the system (settings/settings_key.h):
// the settings file on Linux, the registry on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_key.h"

class CRegSettings {
public:
    // Opens the key below HKEY_CURRENT_USER in the user's store, creating it
    // when it does not exist.
    explicit CRegSettings(std::string keyPath);
    // The same in the store `storePath` (see vx::settings::OpenUserKey).
    CRegSettings(std::string keyPath, std::string storePath);
    ~CRegSettings();
    CRegSettings(const CRegSettings&) = delete;
    CRegSettings& operator=(const CRegSettings&) = delete;

    // At most 4 bytes of data of any type, little-endian, bytes that the
    // data do not cover read as 0xFF; 0xFFFFFFFF when missing or longer.
    uint32_t ReadNumber(const std::string& name);
    // The text up to its first zero byte, for REG_SZ and REG_EXPAND_SZ data
    // that end with a zero byte (an expandable text is not expanded) and
    // REG_MULTI_SZ data that end with two (or are one); "" for every other
    // value, and for data over 1024 bytes.
    std::string ReadString(const std::string& name);
    // REG_DWORD, 4 bytes little-endian.
    void WriteNumber(const std::string& name, uint32_t value);
    // REG_SZ, the text's bytes and one zero byte.
    void WriteString(const std::string& name, const std::string& value);

    // The value as stored; false when missing or the key is not open.
    bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data);
    // Stores a value of any type; false when it could not be stored.
    bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);
    // The names of the values stored under the key; none when it is not
    // open.
    std::vector<std::string> ValueNames();

    // False when the key could be neither opened nor created.
    bool IsOpen() const { return m_hKey != nullptr; }
    // For the user, when opening met a problem (a settings file that cannot
    // be read, one that was set aside): a few short lines, each ending in
    // '\n'. Empty otherwise (always on Windows, whose registry failures are
    // not shown).
    const std::string& Notice() const { return m_notice; }

    static constexpr size_t kMaxStringBytes = 1024;

private:
    std::string m_strKeyPath;
    std::unique_ptr<vx::settings::ISettingsKey> m_hKey;  // null when the key could not be opened
    std::string m_notice;
};
