#include "portserver/ListenServer.h"
#include "net/SockAddr.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"
#include "runtime/Settings.h"
#include <cstddef>
#include <cstdio>
#include <new>

namespace {
// Enters the section unless another thread holds it for longer than `ms`. A worker that was
// terminated inside the section leaves it owned for good; waiting for it would hang.
bool EnterWithin(CRITICAL_SECTION* section, DWORD ms)
{
    ULONGLONG deadline = ::GetTickCount64() + ms;
    while (!::TryEnterCriticalSection(section)) {
        if (::GetTickCount64() >= deadline)
            return false;
        ::Sleep(5);
    }
    return true;
}
}

CListenServer::CListenServer(std::unique_ptr<CServerConnection> firstSlot, CLogFile* log)
    : CPeriodicThread(PeriodMs), m_log(log)
{
    m_registry.Add(firstSlot.release());
}

CListenServer::~CListenServer()
{
    Close();
    Stop();
}

void CListenServer::StartListening(const char* address, int32_t port)
{
    if (PeekSocket() == 0)
        Create();
    uint16_t p = static_cast<uint16_t>(port);
    uint32_t number = INADDR_ANY;
    // A dotted address is taken as it is, without a name lookup.
    if (!address || Settings::ParseIPv4(address, &number))
        Bind(CSockAddr(number, p));
    else
        Bind(CSockAddr(address, p));
    // Not the socket class's own small backlog: every host of a terminal server may connect
    // at the same moment.
    if (::listen(PeekSocket(), SOMAXCONN) == SOCKET_ERROR)
        Fail("CSyncSock::Listen");
    Start();
}

void CListenServer::AdmitOwnSessionOnly(PeerLookups lookups, DWORD unknownOwnerWaitMs)
{
    m_ownSessionOnly = true;
    m_lookups = std::move(lookups);
    m_unknownOwnerWaitMs = unknownOwnerWaitMs;
}

CListenServer::Admission CListenServer::Admit(SOCKET client, bool lastLook)
{
    DWORD peer = 0;
    PeerVerdict verdict = CheckSocketPeer(client, PeerRole::Server, m_lookups, &peer);
    if (IsSharedWith(verdict))
        return Admission::Admitted;
    // Wine names a socket's owner in the TCP table only once the owner has used it (until
    // then wineserver alone holds its descriptor): a host that has just connected waits aside
    // for a moment to send its handshake, while others are accepted. Windows names the owner
    // at once.
    if (verdict == PeerVerdict::Unknown && !lastLook)
        return Admission::Waiting;
    // A refused host tries again every cycle: one line per process, not per attempt. Process
    // ids are reused, so the set is bounded and starts afresh when full.
    if (m_refusedProcesses.size() >= MaxRefusedProcesses)
        m_refusedProcesses.clear();
    if (m_refusedProcesses.insert(peer).second) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "Port server: refused the connection of process %lu (%s); SessionPorts=1 serves only this "
                      "session's user.",
                      static_cast<unsigned long>(peer), VerdictText(verdict));
        Log(line);
    }
    return Admission::Refused;
}

DWORD CListenServer::LookAgain()
{
    if (m_waiting.empty())
        return INFINITE;
    ULONGLONG now = ::GetTickCount64();
    if (now >= m_nextLook) {
        for (size_t i = 0; i < m_waiting.size();) {
            Admission admission = Admit(m_waiting[i].connection->PeekSocket(), now >= m_waiting[i].until);
            if (admission == Admission::Waiting) {
                ++i;
                continue;
            }
            Arrival arrival = std::move(m_waiting[i]);
            m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(i));
            if (admission == Admission::Admitted)
                Register(arrival.connection, std::move(arrival.created), arrival.peer);
            else
                Drop(arrival.connection, std::move(arrival.created));
        }
        m_nextLook = now + UnknownOwnerPauseMs;
    }
    if (m_waiting.empty())
        return INFINITE;
    return m_nextLook > now ? static_cast<DWORD>(m_nextLook - now) : 0;
}

void CListenServer::Register(CServerConnection* connection, std::unique_ptr<CServerConnection> created,
                             const CSockAddr& peer)
{
    try {
        connection->OnAccepted();
        connection->Watch(m_registry.Activity(), peer);
    } catch (const CSyncSockException& e) {
        Drop(connection, std::move(created));
        Log(e.GetMessage());
        return;
    }
    if (created) {
        // The broadcaster holds this lock only briefly, never across a send.
        CSectionLock lock(m_registry.Lock());
        m_registry.Add(created.release());
    }
    m_registry.SignalActivity();
}

void CListenServer::Drop(CServerConnection* connection, std::unique_ptr<CServerConnection> created)
{
    if (!created)
        connection->Close();  // the first slot stays registered and takes the next client
}

void CListenServer::Shutdown()
{
    // The listening socket first: an accept that waits for a client ends with it.
    Close();
    Stop();
    m_waiting.clear();

    bool locked = EnterWithin(m_registry.Lock(), ShutdownLockWaitMs);
    CServerConnection* fresh = nullptr;
    try {
        if (CServerConnection* first = m_registry.First())
            fresh = first->CreateConnection();
    } catch (const CSyncSockException&) {
    } catch (const std::bad_alloc&) {
    }
    // Without the lock this is still safe: both workers that use the registry have ended.
    m_registry.DeleteAll();
    m_registry.Add(fresh);
    if (locked)
        ::LeaveCriticalSection(m_registry.Lock());
}

void CListenServer::Log(const char* text)
{
    if (m_log)
        m_log->WriteLine(text);
}

void CListenServer::Step()
{
    // Nothing may leave a worker's step; an accept that failed this way is tried again.
    try {
        while (!StopRequestedOnThisThread()) {
            if (!AcceptClient()) {
                WaitUnlessStopped(nullptr, PeriodMs);
                return;
            }
        }
    } catch (...) {
    }
}

bool CListenServer::AcceptClient()
{
    CServerConnection* first = m_registry.First();
    if (!first)
        return false;
    const DWORD wait = LookAgain();
    std::unique_ptr<CServerConnection> created;
    CServerConnection* target = first;
    CSockAddr peer;
    try {
        if (first->PeekSocket() != 0) {
            created.reset(first->CreateConnection());
            target = created.get();
        }
        if (!Accept(*target, peer, wait)) {
            // A wait that ended for the next look is no failure.
            const bool look = ::WSAGetLastError() == WSAETIMEDOUT;
            if (target == first)
                first->Close();  // a failed accept may leave the invalid-socket value there
            return look;
        }
    } catch (const CSyncSockException& e) {
        // A requested stop (the server shutting down, a normal Done) or the listening socket
        // closed for it ends the wait the same way: no error.
        if (StopRequestedOnThisThread() || PeekSocket() == 0)
            return false;
        Log(e.GetMessage());
        Log("Сейчас сервер будет остановлен.");
        RequestStop();
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }

    if (m_ownSessionOnly) {
        switch (Admit(target->PeekSocket(), m_waiting.size() >= MaxWaitingForOwner)) {
        case Admission::Refused:
            Drop(target, std::move(created));
            return true;
        case Admission::Waiting: {
            const ULONGLONG now = ::GetTickCount64();
            if (m_waiting.empty())
                m_nextLook = now + UnknownOwnerPauseMs;
            try {
                m_waiting.push_back({std::move(created), target, peer, now + m_unknownOwnerWaitMs});
            } catch (const std::bad_alloc&) {
                if (target == first)
                    first->Close();
            }
            return true;
        }
        case Admission::Admitted:
            break;
        }
    }
    Register(target, std::move(created), peer);
    return true;
}
