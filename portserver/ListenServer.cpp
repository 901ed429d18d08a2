#include "portserver/ListenServer.h"
#include "net/SockAddr.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"
#include "runtime/Settings.h"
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
    Listen();
    Start();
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
        AcceptClient();
    } catch (...) {
    }
}

void CListenServer::AcceptClient()
{
    CServerConnection* first = m_registry.First();
    if (!first)
        return;
    std::unique_ptr<CServerConnection> connection;
    try {
        CSockAddr peer;
        if (first->PeekSocket() == 0) {
            if (Accept(*first, peer)) {
                first->OnAccepted();
                if (m_wakeAfterAccept)
                    Wake();
            } else {
                first->Close();  // a failed accept may leave the invalid-socket value there
            }
            return;
        }
        connection.reset(first->CreateConnection());
        if (!Accept(*connection, peer))
            return;
    } catch (const CSyncSockException& e) {
        Log(e.GetMessage());
        Log("Сейчас сервер будет остановлен.");
        RequestStop();
        return;
    } catch (const std::bad_alloc&) {
        return;
    }

    try {
        connection->OnAccepted();
    } catch (const CSyncSockException& e) {
        connection.reset();
        Log(e.GetMessage());
        return;
    }
    // The broadcaster holds this lock only briefly, never across a write.
    CSectionLock lock(m_registry.Lock());
    m_registry.Add(connection.release());
    if (m_wakeAfterAccept)
        Wake();
}
