// Registry keys and typed values as text, in the registry export syntax, so
// that a person can read and edit them:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\...]
//   "Name"="text"                 REG_SZ
//   "Number"=dword:00008005       REG_DWORD
//   "Blob"=hex:01,02              REG_BINARY
//   "Other"=hex(2):25,50,00       any other type, by its number
//
// The data are the bytes that the single-byte registry calls deal in (the
// text itself is UTF-8); a text that cannot be written as a quoted string
// unchanged (control characters, no single terminating zero, not UTF-8) is
// written as hex(1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "settings/settings_key.h"

namespace vx::settings {

struct RegValue {
    std::string name;
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

// One key and its values in the order in which they were first set. Value
// names, like key paths, are compared without regard to case; they are
// found through an index, so that a key with many values stays quick.
class RegKey {
public:
    explicit RegKey(std::string path);

    const std::string& Path() const { return m_path; }  // with its root, e.g. "HKEY_CURRENT_USER\Software\..."
    const RegValue* Find(std::string_view name) const;
    // Replaces the value of the same name where it stands, or adds it last.
    void Set(RegValue value);
    void Remove(std::string_view name);
    // The values, in order.
    const std::vector<RegValue>& Values() const;

private:
    void Compact() const;

    std::string m_path;
    // Removed values leave a gap until the values are next listed.
    mutable std::vector<RegValue> m_values;
    mutable std::vector<bool> m_removed;
    mutable size_t m_gaps = 0;
    mutable std::unordered_map<std::string, size_t> m_index;  // lower-case name -> position
};

class RegDocument {
public:
    RegKey* Find(std::string_view path);
    const RegKey* Find(std::string_view path) const;
    RegKey& FindOrAdd(const std::string& path);
    const std::vector<RegKey>& Keys() const { return m_keys; }
    void Clear();

private:
    std::vector<RegKey> m_keys;
    std::unordered_map<std::string, size_t> m_index;  // lower-case path -> position
};

inline constexpr const char kRegHeader[] = "Windows Registry Editor Version 5.00";

// False (with a reason in `error`) when `text` is not a registry file.
bool ParseRegText(std::string_view text, RegDocument& doc, std::string* error = nullptr);
std::string FormatRegText(const RegDocument& doc);

}  // namespace vx::settings
