// The per-user settings file: registry keys and typed values, kept in the
// registry export syntax so that a person can read and edit it:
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
// file itself is UTF-8 text); a text that cannot be written as a quoted string
// unchanged (control characters, no single terminating zero, not UTF-8) is
// written as hex(1). Every save replaces the file as a whole, atomically.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ui {

enum RegType : uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegMultiSz = 7,
};

struct RegValue {
    std::string name;
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

struct RegKey {
    std::string path;  // with its root, e.g. "HKEY_CURRENT_USER\Software\..."
    std::vector<RegValue> values;

    // Value names, like key paths, are compared without regard to case.
    const RegValue* Find(const std::string& name) const;
    void Set(RegValue value);
    void Remove(const std::string& name);
};

struct RegDocument {
    std::vector<RegKey> keys;

    RegKey* Find(const std::string& path);
    const RegKey* Find(const std::string& path) const;
    RegKey& FindOrAdd(const std::string& path);
};

inline constexpr const char kRegHeader[] = "Windows Registry Editor Version 5.00";
// Larger files are not ours and are not read.
inline constexpr size_t kRegFileMaxBytes = 1u << 20;

bool EqualNoCase(std::string_view a, std::string_view b);

// False (with a reason in `error`) when `text` is not a registry file.
bool ParseRegText(std::string_view text, RegDocument& doc, std::string* error = nullptr);
std::string FormatRegText(const RegDocument& doc);

// The file that holds the document.
class RegFileStore {
public:
    explicit RegFileStore(std::string path);

    enum class LoadResult { Ok, Missing, Bad };
    // Reads and parses the file; Bad for a file that cannot be read, is
    // larger than kRegFileMaxBytes or does not parse.
    LoadResult Load(RegDocument& doc, std::string* error = nullptr) const;
    // Replaces the file: a temporary file in the same directory is written,
    // flushed to the disk and renamed over it, then the directory is
    // flushed. On any failure the file keeps what it held. Creates the
    // directory when needed.
    bool Save(const RegDocument& doc) const;
    // Keeps a file that Load() found Bad under the name `path`.bad.
    bool SetAside() const;

    // Serialises read-modify-write cycles between processes; released by
    // destruction of the returned guard.
    class Lock {
    public:
        explicit Lock(const std::string& path);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int m_fd = -1;
    };
    Lock Locked() const { return Lock(m_path + ".lock"); }

    const std::string& Path() const { return m_path; }

    // For tests: called by Save() after the temporary file has been written
    // and before it is flushed and renamed; returning false makes the save
    // fail there, as a full disk would.
    static void SetWriteHook(std::function<bool()> hook);

private:
    std::string m_path;
};

// Where the settings file lives: $VXFLASH_CONFIG_DIR, else
// $XDG_CONFIG_HOME/vxflash, else ~/.config/vxflash; file "settings.reg".
// Empty when none of these can be found.
std::string DefaultSettingsPath();

}  // namespace vx::ui
