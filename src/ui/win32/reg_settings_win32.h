// The program's settings on Windows: typed values under one key of the real
// per-user registry (HKEY_CURRENT_USER). Same operations and behaviour as
// the settings file of other systems (ui/reg_settings.h): reads and writes
// go to the registry every time; a read that cannot be served gives its
// "missing" result and a write that cannot be made is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/reg_file.h"  // value types (kRegSz...) and DefaultSettingsPath()

class CRegSettings {
public:
    // Opens HKEY_CURRENT_USER\<keyPath> for reading and writing, creating it
    // when it does not exist.
    explicit CRegSettings(std::string keyPath);
    // With a non-empty `storePath` the key lives below the key `storePath`
    // of HKEY_CURRENT_USER instead: a separate store, for tests and
    // demonstrations.
    CRegSettings(std::string keyPath, std::string storePath);
    ~CRegSettings();
    CRegSettings(const CRegSettings&) = delete;
    CRegSettings& operator=(const CRegSettings&) = delete;

    uint32_t ReadNumber(const std::string& name);
    std::string ReadString(const std::string& name);
    void WriteNumber(const std::string& name, uint32_t value);
    void WriteString(const std::string& name, const std::string& value);

    bool QueryValue(const std::string& name, uint32_t& type, std::vector<uint8_t>& data);
    bool SetValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);

    bool IsOpen() const { return m_hKey != nullptr; }
    // Registry failures are not reported: always empty (see ui/reg_settings.h).
    const std::string& Notice() const { return m_notice; }
    const std::string& KeyPath() const { return m_strKeyPath; }
    const std::string& StorePath() const { return m_strStorePath; }

    static constexpr size_t kMaxStringBytes = 1024;

private:
    std::string m_strKeyPath;
    std::string m_strStorePath;
    void* m_hKey = nullptr;  // HKEY; null when the key could be neither opened nor created
    std::string m_notice;
};
