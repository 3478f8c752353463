// The settings file on the disk: a bounded text file that is read whole and
// replaced whole, atomically, so that a write never loses what was there.
// What the text says is not its business (see reg_text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vx::settings {

// Larger files are not ours and are not read.
inline constexpr size_t kRegFileMaxBytes = 1u << 20;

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
        // A regular file that was read and is not a settings file (larger
        // than kRegFileMaxBytes here; its reader says so of a text it cannot
        // parse): SetAside() may move it out of the way.
        Bad,
        // The file could not be read (no permission, an I/O error) or is no
        // regular file (a directory, a device): it is left alone.
        Unreadable,
    };
    // Reads the file whole into `text`; `stamp` gets the version that was
    // read.
    LoadResult Load(std::string& text, std::string* error = nullptr, Stamp* stamp = nullptr) const;
    // The version of the file that is there now.
    Stamp CurrentStamp() const;
    // Replaces the file with `text`: a new temporary file (created
    // exclusively, never through a symbolic link) in the same directory is
    // written, flushed to the disk and renamed over it, then the directory
    // is flushed. On any failure the file keeps what it held. Creates the
    // directory when needed. `stamp` gets the version written.
    bool Save(const std::string& text, Stamp* stamp = nullptr, std::string* error = nullptr) const;
    // Keeps a file that was found Bad under a name of its own: `path`.bad,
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

}  // namespace vx::settings
