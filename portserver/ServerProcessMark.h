#pragma once
#include <windows.h>
#include <cstdint>
#include "runtime/Handle.h"

// Which process serves a TCP port on this machine, kept in a small named memory section
// ("Local\Morvik.PortServer.<port>") while that process lives. A client keeps a handle to
// the process it connected to: when that process has ended, its connection is dead even if
// the socket never says so. Under Wine a process killed inside a socket call leaves that
// socket open in wineserver for good: its peer sees neither end of stream nor a reset.
class CServerProcessMark {
public:
    // Names `process` (this one by default) as the server of `port`; without a section (out
    // of resources) nothing is named and clients simply do not watch.
    explicit CServerProcessMark(int32_t port, DWORD process = ::GetCurrentProcessId());
    CServerProcessMark(const CServerProcessMark&) = delete;
    CServerProcessMark& operator=(const CServerProcessMark&) = delete;

private:
    CHandle m_section;
};

// The process named for `port` now, 0 when none is.
DWORD ReadServerProcess(int32_t port);
