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
#include <unordered_map>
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
// Larger files are not ours and are not read.
inline constexpr size_t kRegFileMaxBytes = 1u << 20;

// False (with a reason in `error`) when `text` is not a registry file.
bool ParseRegText(std::string_view text, RegDocument& doc, std::string* error = nullptr);
std::string FormatRegText(const RegDocument& doc);

// The file that holds the document.
class RegFileStore {
public:
    explicit RegFileStore(std::string path);

    // Which version of the file is there: a save or another program's change
    // gives a different stamp.
    struct Stamp {
        bool exists = false;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };

    enum class LoadResult {
        Ok,
        Missing,
        // A regular file that was read and is not a settings file (it does
        // not parse, or it is larger than kRegFileMaxBytes): SetAside() may
        // move it out of the way.
        Bad,
        // The file could not be read (no permission, an I/O error) or is no
        // regular file (a directory, a device): it is left alone.
        Unreadable,
    };
    // Reads and parses the file; `stamp` gets the version that was read.
    LoadResult Load(RegDocument& doc, std::string* error = nullptr, Stamp* stamp = nullptr) const;
    // The version of the file that is there now.
    Stamp CurrentStamp() const;
    // Replaces the file: a new temporary file (created exclusively, never
    // through a symbolic link) in the same directory is written, flushed to
    // the disk and renamed over it, then the directory is flushed. On any
    // failure the file keeps what it held. Creates the directory when
    // needed. `stamp` gets the version written.
    bool Save(const RegDocument& doc, Stamp* stamp = nullptr, std::string* error = nullptr) const;
    // Keeps a file that Load() found Bad under a name of its own: `path`.bad,
    // or when that is taken `path`.bad.1, `path`.bad.2 ... Never replaces
    // a file; `keptAs` gets the name.
    bool SetAside(std::string* keptAs = nullptr, std::string* error = nullptr) const;
    // Removes the temporary files of writers that died before their rename.
    // Only while holding Locked(): then no save is under way.
    void RemoveLeftovers() const;

    // Serialises read-modify-write cycles between processes; released by
    // destruction of the returned guard.
    class Lock {
    public:
        explicit Lock(const std::string& path);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        bool Held() const { return m_held; }

    private:
        int m_fd = -1;
        bool m_held = false;
    };
    Lock Locked() const { return Lock(m_path.empty() ? std::string() : m_path + ".lock"); }

    const std::string& Path() const { return m_path; }

    // For tests: called by Save() after the temporary file has been written
    // and before it is flushed and renamed; returning false makes the save
    // fail there, as a full disk would.
    static void SetWriteHook(std::function<bool()> hook);
    // For tests: called by Load() before it opens the file; a non-zero
    // errno returned makes the opening fail with it, as a file that this
    // user may not read does.
    static void SetOpenHook(std::function<int()> hook);

private:
    std::string m_path;
};

// Where the settings file lives: $VXFLASH_CONFIG_DIR, else
// $XDG_CONFIG_HOME/vxflash, else ~/.config/vxflash; file "settings.reg".
// Empty when none of these can be found.
std::string DefaultSettingsPath();

}  // namespace vx::ui
