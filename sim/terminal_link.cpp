/*
 * Makes a symbolic link to a pseudo-terminal and takes it away again. Make notes the new link's
 * path, target, device and inode; Remove unlinks only when all of them still match, so a link put
 * there by someone else stays.
 */
#include "sim/terminal_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace vx::sim {

namespace {

// The target of a symbolic link, or "" when `path` is none.
std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    // readlink cuts a long target short without an error, so a full buffer counts as no target.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
    return std::string(target, static_cast<size_t>(n));
}

// A link such as vxsim makes: to the device side of a pseudo-terminal.
bool IsTerminalLink(const std::string& path) {
    const std::string target = LinkTarget(path);
    const std::string prefix = "/dev/pts/";
    // "/dev/pts/7" passes; "/dev/pts/" alone and "/dev/pts/ptmx" do not.
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return false;
    }
    return true;
}

}  // namespace

int TerminalLink::Make(const std::string& path, const std::string& slave) {
    // symlink does not overwrite, so an old link is unlinked and the creation tried again; three
    // rounds bound the race with other processes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::symlink(slave.c_str(), path.c_str()) == 0) {
            struct stat st {};
            // If this fails, m_path is not set to the new link and Remove will not touch it.
            if (::lstat(path.c_str(), &st) == 0) {
                m_path = path;
                m_target = slave;
                m_dev = st.st_dev;
                m_ino = st.st_ino;
            }
            return 0;
        }
        if (errno != EEXIST) {
            std::cerr << "vxsim: --link " << path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        if (!S_ISLNK(st.st_mode) || !IsTerminalLink(path)) {
            std::cerr << "vxsim: --link " << path
                      << ": something is there that is no link to a pseudo-terminal; not replacing it\n";
            return 2;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            std::cerr << "vxsim: --link " << path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    std::cerr << "vxsim: --link " << path << ": keeps being replaced by something else\n";
    return 1;
}

void TerminalLink::Remove() {
    if (m_path.empty()) return;
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_dev == m_dev && st.st_ino == m_ino &&
        LinkTarget(m_path) == m_target) {
        ::unlink(m_path.c_str());
    }
    // Makes a second Remove, such as the destructor's, do nothing.
    m_path.clear();
}

}  // namespace vx::sim
