#include "portserver/BroadcastThread.h"
#include <cstdio>
#include "portserver/ClientRegistry.h"
#include "portserver/PortServer.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"

CBroadcastThread::CBroadcastThread(bool fast, DWORD periodMs, DWORD writeDeadlineMs)
    : CPeriodicThread(periodMs ? static_cast<int32_t>(periodMs) : PeriodMs), m_fast(fast),
      m_writeDeadlineMs(writeDeadlineMs ? writeDeadlineMs : WriteDeadlineMs)
{
}

CBroadcastThread::~CBroadcastThread()
{
    Stop();
}

void CBroadcastThread::SetServer(CPortServer* server, CClientRegistry* registry, CLogFile* log)
{
    m_server = server;
    m_registry = registry;
    m_log = log;
}

void CBroadcastThread::Notify()
{
    m_queued.Set();
}

void CBroadcastThread::Step()
{
    if (!m_server || !m_registry)
        return;
    // Nothing may leave a worker's step: a barcode whose round failed (out of memory) is lost,
    // the next round goes on with the next one.
    try {
        if (!m_fast) {
            Round();
            return;
        }
        // A round woken by a barcode alone only sends while every client keeps up: looking at
        // every socket costs three wineserver round trips per client under Wine, and nothing
        // happened to them. A client behind is looked at in every round, its deadline too.
        bool sockets = true;
        while (!StopRequestedOnThisThread()) {
            // Reset before the round: whatever happens during it sets the event again.
            if (sockets)
                ::ResetEvent(m_registry->Activity());
            bool pending = Round(sockets);
            // A client with barcodes left is looked at again by its deadline at the latest.
            DWORD wait = pending ? 200 : IdleCheckMs;
            const HANDLE handles[] = {m_queued.Get(), m_registry->Activity(), CurrentStopRequest()};
            DWORD woke = ::WaitForMultipleObjects(handles[2] ? 3 : 2, handles, FALSE, wait);
            if (woke == WAIT_OBJECT_0 + 2 || woke == WAIT_FAILED)
                return;
            sockets = pending || woke != WAIT_OBJECT_0;
        }
    } catch (...) {
    }
}

std::vector<CServerConnection*> CBroadcastThread::Walk()
{
    // The registry lock is held only to copy the walk and to drop a client, never across a
    // send: the accept thread registers new clients meanwhile. Only this thread removes
    // connections, so the copied pointers stay valid.
    std::vector<CServerConnection*> walk;
    CSectionLock lock(m_registry->Lock());
    walk.reserve(m_registry->Count());
    for (size_t i = 0; i < m_registry->Count(); ++i) {
        CServerConnection* connection = m_registry->At(i);
        if (connection->IsWatched())
            walk.push_back(connection);
    }
    return walk;
}

bool CBroadcastThread::Round(bool sockets)
{
    m_server->ReportDrops();
    const std::vector<CServerConnection*> walk = Walk();
    // Taken even when no client has a socket: such a barcode is dropped. A client registered
    // after a barcode was taken never gets it, so a reconnect never brings one twice. A burst
    // goes out in small batches, each sent before the next is queued: a client that reads
    // keeps up without its queue filling.
    for (;;) {
        ULONGLONG now = ::GetTickCount64();
        size_t taken = 0;
        for (const char* barcode; taken < (m_fast ? BatchSize : 1) && (barcode = m_server->PopBarcode()); ++taken) {
            const std::string text = barcode;
            for (CServerConnection* connection : walk)
                connection->Enqueue(text, now);
        }
        if (taken == 0 || StopRequestedOnThisThread())
            break;
        for (CServerConnection* connection : walk)
            connection->Flush();
        if (!m_fast)
            break;
    }

    bool pending = false;
    for (CServerConnection* connection : walk) {
        if (StopRequestedOnThisThread())
            return false;
        if (sockets &&
            connection->Service(::GetTickCount64(), m_writeDeadlineMs) != CServerConnection::Health::Ok) {
            Drop(connection);
            continue;
        }
        if (size_t dropped = connection->TakeEndedOverflow(false))
            LogOverflow(*connection, dropped);
        pending = pending || connection->HasPending();
    }
    return pending;
}

void CBroadcastThread::Drop(CServerConnection* connection)
{
    if (size_t dropped = connection->TakeEndedOverflow(true))
        LogOverflow(*connection, dropped);
    // At once, on this thread: the socket closed is the one that failed, never a client the
    // accept thread has put into the first slot since.
    CSectionLock lock(m_registry->Lock());
    if (connection == m_registry->First())
        connection->Release();  // the first slot stays registered and takes the next client
    else
        m_registry->Remove(connection);
}

void CBroadcastThread::LogOverflow(CServerConnection& connection, size_t dropped)
{
    if (!m_log)
        return;
    char line[200];
    std::snprintf(line, sizeof line,
                  "Port server: client %s does not keep up; its queue was full (%u barcodes) and its %lu "
                  "oldest barcodes were dropped.",
                  connection.PeerName().c_str(), static_cast<unsigned>(CServerConnection::MaxQueued),
                  static_cast<unsigned long>(dropped));
    m_log->WriteLine(line);
}
