#include "portserver/ListenServer.h"
#include "net/SockAddr.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"
#include "runtime/Settings.h"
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

void CListenServer::AdmitOwnSessionOnly(PeerLookups lookups)
{
    m_ownSessionOnly = true;
    m_lookups = std::move(lookups);
}

bool CListenServer::Admit(SOCKET client)
{
    DWORD peer = 0;
    PeerVerdict verdict = CheckSocketPeer(client, PeerRole::Server, m_lookups, &peer);
    // Wine names a socket's owner in the TCP table only once the owner has used it (until
    // then wineserver alone holds its descriptor): a host that has just connected gets a
    // moment to send its handshake. Windows names the owner at once.
    for (int look = 1; verdict == PeerVerdict::Unknown && look < UnknownOwnerLooks; ++look) {
        if (WaitUnlessStopped(nullptr, UnknownOwnerPauseMs) == WaitResult::Stopped)
            return false;
        verdict = CheckSocketPeer(client, PeerRole::Server, m_lookups, &peer);
    }
    if (IsSharedWith(verdict))
        return true;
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
    return false;
}

void CListenServer::Shutdown()
{
    // The listening socket first: an accept that waits for a client ends with it.
    Close();
    Stop();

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
    std::unique_ptr<CServerConnection> created;
    CServerConnection* target = first;
    try {
        CSockAddr peer;
        if (first->PeekSocket() != 0) {
            created.reset(first->CreateConnection());
            target = created.get();
        }
        if (!Accept(*target, peer)) {
            if (target == first)
                first->Close();  // a failed accept may leave the invalid-socket value there
            return false;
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

    if (m_ownSessionOnly && !Admit(target->PeekSocket())) {
        if (target == first)
            first->Close();
        return true;
    }
    try {
        target->OnAccepted();
        target->Watch(m_registry.Activity());
    } catch (const CSyncSockException& e) {
        if (target == first)
            first->Close();
        created.reset();
        Log(e.GetMessage());
        return true;
    }
    if (created) {
        // The broadcaster holds this lock only briefly, never across a send.
        CSectionLock lock(m_registry.Lock());
        m_registry.Add(created.release());
    }
    m_registry.SignalActivity();
    return true;
}
