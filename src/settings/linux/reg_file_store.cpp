/*
 * Keeps one settings text in a file that several instances may share. Loading returns the text
 * with a stamp of the file, and comparing that with a later stamp shows whether the file has
 * changed since. Saving writes a temporary file beside the target and renames it into place, so a
 * reader finds either the old text or the new one. Callers hold the lock across a load and the
 * save that follows; saving does not take it itself. Two process-wide hooks can make opening or
 * writing fail on demand.
 */
#include "settings/linux/reg_file_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace vx::settings {

namespace {

// Guards both hooks. Load runs the open hook while holding it, so that hook must not set a hook or
// call Load or Save: the mutex is not recursive.
std::mutex g_hookMutex;
std::function<bool()> g_writeHook;
std::function<int()> g_openHook;

// Returns false so that a caller can report and leave in one statement; a null `error` drops the
// text.
bool Fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

}  // namespace

RegFileStore::RegFileStore(std::string path) : m_path(std::move(path)) {}

namespace {

// Every save puts a new inode in place, so a change shows even when size and modification time
// happen to agree.
RegFileStore::Stamp StampOf(const struct stat& st) {
    RegFileStore::Stamp s;
    s.exists = true;
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

std::string Errno(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A name that no other save uses: `path`.tmp-<16 hex digits>.
std::string TemporaryName(const std::string& path) {
    static std::mutex mutex;
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        n = gen();
    }
    // ".tmp-", 16 digits and the final zero take 22 bytes. RemoveLeftovers recognises this exact
    // shape, so change both together.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(n));
    return path + suffix;
}

// Renames `from` to `to` unless something is at `to`.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag is not supported; others, such as EEXIST, go to the
    // caller. link() also refuses a taken name, so the fallback replaces nothing either.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

RegFileStore::Stamp RegFileStore::CurrentStamp() const {
    struct stat st {};
    if (m_path.empty() || ::stat(m_path.c_str(), &st) != 0) return {};
    return StampOf(st);
}

// The caller acts on the difference: FileKey::Open starts afresh on Missing, sets the file aside
// on Bad, and leaves it alone on Unreadable. The stamp is filled in only on Ok.
RegFileStore::LoadResult RegFileStore::Load(std::string& text, std::string* error, Stamp* stamp) const {
    text.clear();
    if (stamp) *stamp = {};
    if (m_path.empty()) return LoadResult::Missing;
    int hookErrno = 0;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_openHook) hookErrno = g_openHook();
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
    // below then turns it away.
    const int fd = hookErrno != 0 ? -1 : ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = hookErrno != 0 ? hookErrno : errno;
        if (e == ENOENT) return LoadResult::Missing;
        Fail(error, Errno("cannot be opened", e));
        return LoadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(error, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
        return LoadResult::Unreadable;
    }
    // The size is only a hint for the reservation, since the file may grow meanwhile; the loop
    // enforces the limit on the bytes actually read.
    text.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kRegFileMaxBytes) + 1)));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Fail(error, Errno("cannot be read", errno));
            ::close(fd);
            return LoadResult::Unreadable;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kRegFileMaxBytes) {
            ::close(fd);
            Fail(error, "larger than 1 MiB");
            return LoadResult::Bad;
        }
    }
    // This stamp was taken before the first read. If the file is modified during the reading, it
    // no longer matches and the next comparison causes a fresh load.
    if (stamp) *stamp = StampOf(st);
    ::close(fd);
    return LoadResult::Ok;
}

bool RegFileStore::Save(const std::string& text, Stamp* stamp, std::string* error) const {
    if (m_path.empty()) return Fail(error, "has no place");
    const std::filesystem::path file(m_path);
    std::error_code ec;
    // An error here is ignored because the open below then fails and reports it.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (text.size() > kRegFileMaxBytes)
        return Fail(error, "cannot be written: the settings would be larger than 1 MiB");

    // A fresh file of our own: whatever stands at a name (a link planted
    // there, a writer's leftover) is never opened, let alone truncated.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = TemporaryName(m_path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        // Only a name already taken is worth another try; any other error would come back each
        // time.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Fail(error, Errno("cannot be written", errno));
    bool ok = true;
    int failure = 0;
    size_t off = 0;
    while (ok && off < text.size()) {
        // A write may take only part: if 4096 of 10000 bytes go, the next one starts at offset
        // 4096.
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A return of 0 sets no errno, so it is reported as a full disk.
            failure = n < 0 ? errno : ENOSPC;
            ok = false;
        }
    }
    if (ok) {
        // Copied under the mutex and called outside it, so this hook may itself set hooks.
        std::function<bool()> hook;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hook = g_writeHook;
        }
        if (hook && !hook()) {
            failure = ENOSPC;
            ok = false;
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the settings name on
    // an incomplete file.
    if (ok && ::fsync(fd) != 0) {
        failure = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        failure = errno;
        ok = false;
    }
    if (ok && ::rename(tmp.c_str(), m_path.c_str()) != 0) {
        failure = errno;
        ok = false;
    }
    // The file at m_path is still the old one here; only the temporary file goes.
    if (!ok) {
        ::unlink(tmp.c_str());
        return Fail(error, Errno("cannot be written", failure));
    }
    // Read anew by path, because the rename itself may change the ctime.
    if (stamp) *stamp = CurrentStamp();
    const std::string dir = file.has_parent_path() ? file.parent_path().string() : std::string(".");
    // Syncing the directory makes the rename last through a crash. A failure is not reported, as
    // the new file is already in place.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool RegFileStore::SetAside(std::string* keptAs, std::string* error) const {
    if (m_path.empty()) return Fail(error, "no settings file");
    // Every file set aside is kept: the first as .bad, later ones numbered.
    for (int n = 0; n < 1000; ++n) {
        // Appended: `"." + temporary` makes GCC 12 at -O3 warn (-Wrestrict).
        std::string name = m_path + ".bad";
        // The names run .bad, .bad.1, up to .bad.999.
        if (n > 0) name.append(".").append(std::to_string(n));
        const int e = RenameNoReplace(m_path, name);
        if (e == 0) {
            if (keptAs) *keptAs = name;
            return true;
        }
        if (e != EEXIST && e != ENOTEMPTY && e != EISDIR) return Fail(error, Errno("cannot be set aside", e));
    }
    return Fail(error, "cannot be set aside: 1000 files are set aside already");
}

// Call it with the lock held, as FileKey::Open does: another instance's unfinished save has a name
// of the same shape.
void RegFileStore::RemoveLeftovers() const {
    if (m_path.empty()) return;
    const std::filesystem::path file(m_path);
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0) {
            ::unlink(it->path().c_str());  // a link goes, never what it points to
        }
    }
}

RegFileStore::Lock::Lock(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    const std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    // Not through a link: one planted there must not make us create or
    // touch its target.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (m_fd < 0) return;  // without the lock: still better than no settings
    // Bounded: another instance holds it for one small write at most.
    for (int i = 0; i < 200; ++i) {
        // Non-blocking tries 10 ms apart give up after about two seconds. The caller then goes on
        // without the lock, and Held() tells the difference.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        ::usleep(10000);
    }
}

RegFileStore::Lock::~Lock() {
    if (m_fd >= 0) ::close(m_fd);  // releases the lock
}

// An empty function removes the hook. One that returns false makes Save fail as if the disk were
// full.
void RegFileStore::SetWriteHook(std::function<bool()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHook = std::move(hook);
}

// A result other than 0 is taken as the errno of a failed open: ENOENT gives Missing, EACCES
// Unreadable.
void RegFileStore::SetOpenHook(std::function<int()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_openHook = std::move(hook);
}

}  // namespace vx::settings
