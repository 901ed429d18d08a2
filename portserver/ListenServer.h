#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <vector>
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
    // A client whose process the TCP table does not name yet waits aside, while others are
    // accepted, and is looked up again this often until this long has passed; then it is
    // refused. Beyond this many waiting, a new one whose owner is unknown is refused at once.
    static constexpr DWORD UnknownOwnerPauseMs = 25;
    static constexpr DWORD UnknownOwnerWaitMs = 500;
    static constexpr size_t MaxWaitingForOwner = 256;

    // Registers the first slot, a connection without a socket. `log` may be null.
    CListenServer(std::unique_ptr<CServerConnection> firstSlot, CLogFile* log);
    ~CListenServer() override;

    // Binds to `address` (a dotted IPv4 address or a host name; every local interface when
    // null) and the port, listens with the platform's longest backlog and starts the accept
    // thread. Throws CSyncSockException and CThread::Exception.
    void StartListening(const char* address, int32_t port);
    // Before StartListening: accept only clients whose process is of this process's session
    // and user, as `lookups` tell (SessionPorts=1); any other is closed at once, one whose
    // owner is unknown once `unknownOwnerWaitMs` has passed.
    void AdmitOwnSessionOnly(PeerLookups lookups, DWORD unknownOwnerWaitMs = UnknownOwnerWaitMs);
    // Closes the listening socket, stops the accept thread and replaces every connection by a
    // fresh first slot. Never throws and never blocks for good, even on an orphaned lock.
    void Shutdown();

    CClientRegistry& Registry() { return m_registry; }
    void Step() override;

private:
    // An accepted client whose owner is not known yet. `created` is null when the first slot
    // holds it.
    struct Arrival {
        std::unique_ptr<CServerConnection> created;
        CServerConnection* connection;
        CSockAddr peer;
        ULONGLONG until;  // refused when its owner is still unknown then
    };
    enum class Admission { Admitted, Refused, Waiting };

    // One accept of a client into the registry; false when accepting must pause or end.
    bool AcceptClient();
    // Hands the client to the broadcaster.
    void Register(CServerConnection* connection, std::unique_ptr<CServerConnection> created, const CSockAddr& peer);
    // Closes the client; `created` goes with it.
    void Drop(CServerConnection* connection, std::unique_ptr<CServerConnection> created);
    // Looks again at the clients waiting for their owner when it is time; how long accepting
    // may wait before the next look.
    DWORD LookAgain();
    void Log(const char* text);
    // The session check, with one log line per refused process; an unknown owner waits
    // unless this is its last look.
    Admission Admit(SOCKET client, bool lastLook);

    CClientRegistry m_registry;
    CLogFile* m_log;
    bool m_ownSessionOnly = false;
    PeerLookups m_lookups;
    DWORD m_unknownOwnerWaitMs = UnknownOwnerWaitMs;
    std::set<DWORD> m_refusedProcesses;
    std::vector<Arrival> m_waiting;  // the accept thread's alone
    ULONGLONG m_nextLook = 0;
};
