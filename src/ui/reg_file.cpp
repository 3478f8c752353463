/*
 * Turns registry keys and values into export-syntax text and back, and keeps that text in one file
 * on disk. Parsing fills a RegDocument through FindOrAdd(), Set() and Remove(); formatting walks
 * the same document, so what FormatValue() writes has to stay readable by ParseRegText(). The
 * store wraps the two in Load() and Save() and tells versions of the file apart by a Stamp taken
 * from its metadata. A read-modify-write cycle has to take Locked() before it loads, because
 * Save() takes no lock itself. The test hooks are shared by all stores of the process and guarded
 * by g_hookMutex.
 */
#include "ui/reg_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace vx::ui {

namespace {

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Makes the lookup keys of both indexes. Only A to Z are folded, so names that differ in the case
// of an accented letter are two names.
std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

std::mutex g_hookMutex;
std::function<bool()> g_writeHook;
std::function<int()> g_openHook;

bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        // n is the number of continuation bytes that must follow. C0 and C1 are refused because
        // they could only begin overlong forms, bytes above F4 because they would go past
        // U+10FFFF.
        if (c < 0x80)
            n = 0;
        else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
            n = 1;
        else if ((c & 0xF0) == 0xE0)
            n = 2;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
            n = 3;
        else
            return false;
        // The last continuation byte sits at i + n and must lie inside the text: C3 A9 passes with
        // 0 + 1 < 2, C3 alone fails with 0 + 1 >= 1.
        if (n > 0 && i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

// A text that can stand between quotes and reads back as the same bytes.
bool IsPlainText(std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return IsValidUtf8(s);
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void AppendHex(std::string& line, const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            line += ',';
            // Breaks after the comma that follows each 24th byte, so 25 bytes take two lines. The
            // backslash must end the line, and ParseRegText() strips the two blanks when it joins
            // the lines again.
            if (i % 24 == 0) line += "\\\n  ";
        }
        line += digits[data[i] >> 4];
        line += digits[data[i] & 15];
    }
}

std::string FormatValue(const RegValue& v) {
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line += '=';
    // The quoted form needs exactly one zero byte, at the end, because the parser adds just that
    // one back. 61 62 00 becomes "ab"; 61 62 alone becomes hex(1):61,62 and keeps its length.
    if (v.type == kRegSz && !v.data.empty() && v.data.back() == 0) {
        const std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1);
        if (text.find('\0') == std::string_view::npos && IsPlainText(text)) return line + Quote(text);
    }
    // Bytes 05 80 00 00 become dword:00008005. A REG_DWORD of another length falls through to
    // hex(4): and keeps its bytes.
    if (v.type == kRegDword && v.data.size() == 4) {
        const uint32_t n = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
                           static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        return line + buf;
    }
    if (v.type == kRegBinary) {
        line += "hex:";
    } else {
        char buf[24];
        std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
        line += buf;
    }
    AppendHex(line, v.data);
    return line;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHexNumber(std::string_view s, uint32_t& out) {
    // Eight digits fill 32 bits, so the shift below cannot lose any. On failure out keeps its
    // former value.
    if (s.empty() || s.size() > 8) return false;
    uint32_t n = 0;
    for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        n = (n << 4) | static_cast<uint32_t>(d);
    }
    out = n;
    return true;
}

// "aa,bb,cc" (blanks around the bytes allowed); empty means no bytes.
bool ParseHexBytes(std::string_view s, std::vector<uint8_t>& out) {
    out.clear();
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    skipBlanks();
    if (i == s.size()) return true;
    for (;;) {
        skipBlanks();
        if (i + 2 > s.size()) return false;
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
        skipBlanks();
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

// A quoted text at s[i]; on success i is past the closing quote.
bool ParseQuoted(std::string_view s, size_t& i, std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    out.clear();
    for (++i; i < s.size(); ++i) {
        // The character after a backslash is taken as it is, so \n reads as the letter n. A
        // backslash at the very end escapes nothing, and the text then fails as unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else if (s[i] == '"') {
            ++i;
            return true;
        } else {
            out += s[i];
        }
    }
    return false;
}

bool Fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

}  // namespace

RegKey::RegKey(std::string path) : m_path(std::move(path)) {}

// Removed values have left the index, so they are not found even while their gap remains. The
// pointer holds until the key is changed or its values are listed, since both can move elements.
const RegValue* RegKey::Find(std::string_view name) const {
    const auto it = m_index.find(LowerCase(name));
    return it == m_index.end() ? nullptr : &m_values[it->second];
}

void RegKey::Set(RegValue value) {
    // The new position equals the size before the value is appended below. A value that replaces
    // another keeps its place and the first spelling of the name.
    auto [it, added] = m_index.try_emplace(LowerCase(value.name), m_values.size());
    if (!added) {
        RegValue& v = m_values[it->second];
        v.type = value.type;
        v.data = std::move(value.data);
        return;
    }
    m_values.push_back(std::move(value));
    m_removed.push_back(false);
}

void RegKey::Remove(std::string_view name) {
    const auto it = m_index.find(LowerCase(name));
    if (it == m_index.end()) return;
    // Marking the slot keeps the positions in the index right without shifting the values behind
    // it. Setting the name again later appends it at the end.
    m_removed[it->second] = true;
    ++m_gaps;
    m_index.erase(it);
}

// Closes the gaps first, so callers see no removed values. Although const, it may change the
// mutable members, so threads that share a key need a lock even for listing.
const std::vector<RegValue>& RegKey::Values() const {
    if (m_gaps > 0) Compact();
    return m_values;
}

// Slides the kept values down in order, then rebuilds flags and index to match. With a, b, c and b
// removed, c moves from position 2 to 1 and the size becomes 2.
void RegKey::Compact() const {
    size_t to = 0;
    for (size_t from = 0; from < m_values.size(); ++from) {
        if (m_removed[from]) continue;
        if (to != from) m_values[to] = std::move(m_values[from]);
        ++to;
    }
    m_values.resize(to);
    m_removed.assign(to, false);
    m_gaps = 0;
    m_index.clear();
    for (size_t i = 0; i < m_values.size(); ++i) m_index.emplace(LowerCase(m_values[i].name), i);
}

RegKey* RegDocument::Find(std::string_view path) {
    const auto it = m_index.find(LowerCase(path));
    return it == m_index.end() ? nullptr : &m_keys[it->second];
}

const RegKey* RegDocument::Find(std::string_view path) const {
    const auto it = m_index.find(LowerCase(path));
    return it == m_index.end() ? nullptr : &m_keys[it->second];
}

// A path that differs only in case gives the existing key with its first spelling. Adding can move
// the keys, so references from earlier calls must not be used afterwards.
RegKey& RegDocument::FindOrAdd(const std::string& path) {
    const auto [it, added] = m_index.try_emplace(LowerCase(path), m_keys.size());
    if (added) m_keys.emplace_back(path);
    return m_keys[it->second];
}

void RegDocument::Clear() {
    m_keys.clear();
    m_index.clear();
}

// Works in two passes: physical lines are joined into logical ones, then these are interpreted. On
// failure doc can still hold what came before the bad line; Load() clears it then.
bool ParseRegText(std::string_view text, RegDocument& doc, std::string* error) {
    doc.Clear();
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (text.find('\0') != std::string_view::npos) return Fail(error, "not a text file");

    // Split into logical lines: a line that ends with '\' continues on the
    // next one (long hexadecimal data).
    std::vector<std::pair<int, std::string>> lines;
    std::string pending;
    int lineNo = 0, startNo = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (pending.empty()) {
            startNo = lineNo;
        } else {
            while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
        }
        // Without the "=hex" condition a comment that ends in a backslash could swallow the line
        // after it. Once a continuation is open, the backslash alone carries it on.
        if (!raw.empty() && raw.back() == '\\' && (!pending.empty() || raw.find("=hex") != std::string_view::npos)) {
            pending.append(raw.substr(0, raw.size() - 1));
            continue;
        }
        pending.append(raw);
        lines.emplace_back(startNo, std::move(pending));
        pending.clear();
        if (end == text.size()) break;
    }
    if (!pending.empty()) lines.emplace_back(startNo, std::move(pending));  // continued past the end

    bool headerSeen = false;
    // Points into the document's vector. It stays valid because keys are added only at a '[' line,
    // which sets it anew.
    RegKey* key = nullptr;
    bool skipping = false;  // inside a "[-...]" section
    for (auto& [no, line] : lines) {
        std::string_view l = line;
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.empty() || l.front() == ';') continue;
        const std::string where = "line " + std::to_string(no);
        if (!headerSeen) {
            if (l != kRegHeader) return Fail(error, where + ": not a registry file");
            headerSeen = true;
            continue;
        }
        if (l.front() == '[') {
            if (l.back() != ']' || l.size() < 3) return Fail(error, where + ": bad key line");
            std::string_view path = l.substr(1, l.size() - 2);
            // Values below such a line are still checked for syntax but not stored, as key is
            // null.
            if (path.front() == '-') {
                key = nullptr;
                skipping = true;
                continue;
            }
            skipping = false;
            key = &doc.FindOrAdd(std::string(path));
            continue;
        }
        RegValue v;
        size_t i = 0;
        if (l.front() == '@') {
            i = 1;
        } else if (!ParseQuoted(l, i, v.name)) {
            return Fail(error, where + ": bad value name");
        }
        if (i >= l.size() || l[i] != '=') return Fail(error, where + ": '=' expected");
        std::string_view data = l.substr(i + 1);
        if (!key && !skipping) return Fail(error, where + ": value outside a key");
        if (data == "-") {
            if (key) key->Remove(v.name);
            continue;
        }
        if (!data.empty() && data.front() == '"') {
            size_t j = 0;
            std::string s;
            if (!ParseQuoted(data, j, s) || j != data.size()) return Fail(error, where + ": bad text");
            v.type = kRegSz;
            v.data.assign(s.begin(), s.end());
            v.data.push_back(0);
        } else if (data.substr(0, 6) == "dword:") {
            uint32_t n;
            if (!ParseHexNumber(data.substr(6), n)) return Fail(error, where + ": bad dword");
            v.type = kRegDword;
            v.data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 24)};
        } else if (data.substr(0, 4) == "hex:" || data.substr(0, 4) == "hex(") {
            size_t colon = data.find(':');
            // data[3] exists, as the prefix has matched. In hex(2): the bracket closes at 5, so
            // the colon must be at 6.
            if (data[3] == '(') {
                const size_t close = data.find(')');
                if (close == std::string_view::npos || close + 1 != colon) return Fail(error, where + ": bad type");
                if (!ParseHexNumber(data.substr(4, close - 4), v.type)) return Fail(error, where + ": bad type");
            } else {
                v.type = kRegBinary;
            }
            if (!ParseHexBytes(data.substr(colon + 1), v.data)) return Fail(error, where + ": bad data");
        } else {
            return Fail(error, where + ": unknown value");
        }
        if (key) key->Set(std::move(v));
    }
    if (!headerSeen) return Fail(error, "empty file");
    return true;
}

// Keeps the document's order. A key without values still gets its line, so it survives a save and
// a load.
std::string FormatRegText(const RegDocument& doc) {
    std::string out = kRegHeader;
    out += "\n";
    for (const auto& k : doc.Keys()) {
        out += "\n[" + k.Path() + "]\n";
        for (const auto& v : k.Values()) {
            out += FormatValue(v);
            out += '\n';
        }
    }
    return out;
}

RegFileStore::RegFileStore(std::string path) : m_path(std::move(path)) {}

namespace {

// Device and inode reveal another file renamed into place, the times a rewrite of equal size. A
// time of 5 s and 7 ns becomes 5000000007.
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
    // One generator serves the whole process, so drawing from it needs the mutex.
    // RemoveLeftovers() relies on the fixed width of 16 digits.
    static std::mutex mutex;
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(mutex);
        n = gen();
    }
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(n));
    return path + suffix;
}

// Renames `from` to `to` unless something is at `to`.
int RenameNoReplace(const std::string& from, const std::string& to) {
    // The check and the rename are one step in the kernel, so a file that appears meanwhile is not
    // overwritten. The fallback keeps that rule, as link() fails with EEXIST when the name is
    // taken.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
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

RegFileStore::LoadResult RegFileStore::Load(RegDocument& doc, std::string* error, Stamp* stamp) const {
    // Emptied first, so a result other than Ok leaves no keys behind from an earlier load.
    doc.Clear();
    if (stamp) *stamp = {};
    if (m_path.empty()) return LoadResult::Missing;
    int hookErrno = 0;
    {
        // The hook runs with the mutex held, so it must not set a hook itself: std::mutex is not
        // recursive and that would deadlock.
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_openHook) hookErrno = g_openHook();
    }
    // O_NONBLOCK keeps the open from waiting when a FIFO stands at the path; the type check below
    // then turns it away.
    const int fd = hookErrno != 0 ? -1 : ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = hookErrno != 0 ? hookErrno : errno;
        if (e == ENOENT) return LoadResult::Missing;
        Fail(error, Errno("cannot be opened", e));
        return LoadResult::Unreadable;
    }
    struct stat st {};
    // Asks the descriptor, not the path, so the file checked is the file read. If fstat() fails,
    // st is still zeroed and the message is the one for no regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        Fail(error, S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
        return LoadResult::Unreadable;
    }
    std::string text;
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
        // Checked on what was really read, since the file can grow after fstat(). Exactly 1 MiB
        // still passes.
        if (text.size() > kRegFileMaxBytes) {
            ::close(fd);
            Fail(error, "larger than 1 MiB");
            return LoadResult::Bad;
        }
    }
    // The metadata date from before the first read, so a change made during reading shows as a
    // difference from CurrentStamp(). The stamp is set even when parsing fails.
    if (stamp) *stamp = StampOf(st);
    ::close(fd);
    if (!ParseRegText(text, doc, error)) {
        doc.Clear();
        return LoadResult::Bad;
    }
    return LoadResult::Ok;
}

bool RegFileStore::Save(const RegDocument& doc, Stamp* stamp, std::string* error) const {
    if (m_path.empty()) return Fail(error, "has no place");
    const std::filesystem::path file(m_path);
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    const std::string text = FormatRegText(doc);
    // The same limit as in Load(), so a save cannot leave a file that the next load refuses for
    // its size.
    if (text.size() > kRegFileMaxBytes)
        return Fail(error, "cannot be written: the settings would be larger than 1 MiB");

    // A fresh file of our own: whatever stands at a name (a link planted
    // there, a writer's leftover) is never opened, let alone truncated.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = TemporaryName(m_path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Fail(error, Errno("cannot be written", errno));
    bool ok = true;
    int failure = 0;
    size_t off = 0;
    while (ok && off < text.size()) {
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            failure = n < 0 ? errno : ENOSPC;
            ok = false;
        }
    }
    if (ok) {
        // Copied under the mutex but called without it, so this hook may set hooks itself.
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
    // Has to come before the rename: otherwise a crash could leave the final name on a file whose
    // data never reached the disk.
    if (ok && ::fsync(fd) != 0) {
        failure = errno;
        ok = false;
    }
    // The descriptor is closed in any case, but an error here counts only when nothing failed
    // before, so the first cause is reported.
    if (::close(fd) != 0 && ok) {
        failure = errno;
        ok = false;
    }
    // Both names lie in one directory, so this stays within one file system and readers see either
    // the old file or the new one, whole.
    if (ok && ::rename(tmp.c_str(), m_path.c_str()) != 0) {
        failure = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return Fail(error, Errno("cannot be written", failure));
    }
    // Taken after the rename, which can itself change the ctime.
    if (stamp) *stamp = CurrentStamp();
    // Flushing the directory makes the rename itself last through a crash. A failure here is not
    // reported, as the new file is already in place.
    const std::string dir = file.has_parent_path() ? file.parent_path().string() : std::string(".");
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
        const std::string name = m_path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        const int e = RenameNoReplace(m_path, name);
        if (e == 0) {
            if (keptAs) *keptAs = name;
            return true;
        }
        // These errors mean that the name is taken, so the next number is tried; another error
        // ends the search at once.
        if (e != EEXIST && e != ENOTEMPTY && e != EISDIR) return Fail(error, Errno("cannot be set aside", e));
    }
    return Fail(error, "cannot be set aside: 1000 files are set aside already");
}

void RegFileStore::RemoveLeftovers() const {
    if (m_path.empty()) return;
    const std::filesystem::path file(m_path);
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string prefix = file.filename().string() + ".tmp-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For settings.reg the prefix has 17 characters, so a leftover's name has 33; longer and
        // shorter names are left alone.
        if (name.size() == prefix.size() + 16 && name.compare(0, prefix.size(), prefix) == 0) {
            ::unlink(it->path().c_str());  // a link goes, never what it points to
        }
    }
}

// Can end without the lock, so code that depends on it, such as a call to RemoveLeftovers(), has
// to ask Held() first.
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
        // 200 tries with 10 ms between them give about 2 seconds. LOCK_NB makes each try return at
        // once, where a blocking call could wait without end.
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        ::usleep(10000);
    }
}

RegFileStore::Lock::~Lock() {
    // The lock file itself stays. Deleting it would let one process hold the old inode while
    // another creates and locks a new one.
    if (m_fd >= 0) ::close(m_fd);  // releases the lock
}

void RegFileStore::SetWriteHook(std::function<bool()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHook = std::move(hook);
}

void RegFileStore::SetOpenHook(std::function<int()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_openHook = std::move(hook);
}

// A variable set to an empty string counts as unset. With only XDG_CONFIG_HOME=/cfg set, the
// result is /cfg/vxflash/settings.reg. A store built on the empty result reports Missing from
// Load() and fails in Save().
std::string DefaultSettingsPath() {
    std::string dir;
    if (const char* d = std::getenv("VXFLASH_CONFIG_DIR"); d && *d) {
        dir = d;
    } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        dir = std::string(x) + "/vxflash";
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        dir = std::string(h) + "/.config/vxflash";
    } else {
        return {};
    }
    return dir + "/settings.reg";
}

}  // namespace vx::ui
