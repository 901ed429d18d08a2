#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include "net/PeerCheck.h"
#include "net/SyncSock.h"
#include "portserver/ClientRegistry.h"
#include "portserver/ServerConnection.h"
#include "runtime/Thread.h"

class CLogFile;

// The listening socket of the barcode channel and its accept thread, with the registry of
// the accepted clients. The thread accepts one client after another without a pause and
// never writes to one: a logon storm of hosts is taken in as fast as they come.
class CListenServer : public CSyncSock, public CPeriodicThread {
public:
    // The pause after an accept that failed without an error to report.
    static constexpr int32_t PeriodMs = 200;
    // How long Shutdown waits for the registry lock before it goes on without it.
    static constexpr DWORD ShutdownLockWaitMs = 1000;
    // Refused processes remembered for their single log line.
    static constexpr size_t MaxRefusedProcesses = 256;
    // A client whose process the TCP table does not name yet is looked up again this often,
    // after this pause, before it is refused.
    static constexpr int UnknownOwnerLooks = 20;
    static constexpr DWORD UnknownOwnerPauseMs = 25;

    // Registers the first slot, a connection without a socket. `log` may be null.
    CListenServer(std::unique_ptr<CServerConnection> firstSlot, CLogFile* log);
    ~CListenServer() override;

    // Binds to `address` (a dotted IPv4 address or a host name; every local interface when
    // null) and the port, listens with the platform's longest backlog and starts the accept
    // thread. Throws CSyncSockException and CThread::Exception.
    void StartListening(const char* address, int32_t port);
    // Before StartListening: accept only clients whose process is of this process's session
    // and user, as `lookups` tell (SessionPorts=1); any other is closed at once.
    void AdmitOwnSessionOnly(PeerLookups lookups);
    // Closes the listening socket, stops the accept thread and replaces every connection by a
    // fresh first slot. Never throws and never blocks for good, even on an orphaned lock.
    void Shutdown();

    CClientRegistry& Registry() { return m_registry; }
    void Step() override;

private:
    // One accept of a client into the registry; false when accepting must pause or end.
    bool AcceptClient();
    void Log(const char* text);
    // False, with one log line per process, for a client the session check refuses.
    bool Admit(SOCKET client);

    CClientRegistry m_registry;
    CLogFile* m_log;
    bool m_ownSessionOnly = false;
    PeerLookups m_lookups;
    std::set<DWORD> m_refusedProcesses;
};
