// The symbolic link of vxsim --link, to the device side of its terminal. Only
// a link left behind by an earlier run (to some /dev/pts/N) is replaced; at
// exit the link goes only if it still is the one made here.
#pragma once

#include <sys/types.h>

#include <string>

namespace vx::sim {

class TerminalLink {
public:
    TerminalLink() = default;
    ~TerminalLink() { Remove(); }
    TerminalLink(const TerminalLink&) = delete;
    TerminalLink& operator=(const TerminalLink&) = delete;

    // 0 when made; else vxsim's exit status, with the message written to
    // standard error.
    int Make(const std::string& path, const std::string& slave);
    void Remove();

private:
    std::string m_path, m_target;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

}  // namespace vx::sim
