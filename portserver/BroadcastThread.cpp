#include "portserver/BroadcastThread.h"
#include <algorithm>
#include <cstdio>
#include "portserver/ClientRegistry.h"
#include "portserver/PortServer.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"

CBroadcastThread::CBroadcastThread(bool fast, DWORD periodMs, DWORD writeDeadlineMs)
    : CPeriodicThread(periodMs ? static_cast<int32_t>(periodMs) : PeriodMs), m_fast(fast),
      m_writeDeadlineMs(writeDeadlineMs ? writeDeadlineMs : WriteDeadlineMs),
      m_ticks(static_cast<DWORD>(GetPeriod()), ::GetTickCount64())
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
        // A round woken by a barcode alone only sends while every client keeps up: looking at
        // every socket costs three wineserver round trips per client under Wine, and nothing
        // happened to them. A client behind is looked at in every round, its deadline too.
        bool sockets = true;
        for (;;) {
            DWORD wait = Round(sockets);
            if (StopRequestedOnThisThread())
                return;
            const HANDLE handles[] = {m_queued.Get(), m_registry->Activity()};
            DWORD which = 0;
            const WaitResult woke = WaitUnlessStopped(handles, 2, wait, &which);
            if (woke == WaitResult::Stopped || woke == WaitResult::Failed)
                return;
            sockets = m_behind || woke != WaitResult::Signalled || which != 0;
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

size_t CBroadcastThread::PacedTake(ULONGLONG now, DWORD& wait)
{
    if (m_server->CountQueued() == 0) {
        m_ticks.Forget();
        return 0;
    }
    wait = m_ticks.WaitMs(now);
    return wait == 0 ? 1 : 0;
}

DWORD CBroadcastThread::Round(bool sockets)
{
    DWORD wait = m_server->ReportDrops();
    const std::vector<CServerConnection*> walk = Walk();
    // Taken even when no client has a socket: such a barcode is dropped. A client registered
    // after a barcode was taken never gets it, so a reconnect never brings one twice. A burst
    // goes out in small batches, each sent before the next is queued: a client that reads
    // keeps up without its queue filling.
    for (;;) {
        ULONGLONG now = ::GetTickCount64();
        DWORD tick = INFINITE;
        const size_t limit = m_fast ? BatchSize : PacedTake(now, tick);
        size_t taken = 0;
        for (const char* barcode; taken < limit && (barcode = m_server->PopBarcode()); ++taken) {
            const std::string text = barcode;
            for (CServerConnection* connection : walk)
                connection->Enqueue(text, now);
        }
        if (!m_fast) {
            if (taken > 0) {
                m_ticks.Took(now);
                tick = INFINITE;
                PacedTake(now, tick);  // the next barcode, if one waits, on the next tick
            }
            wait = std::min(wait, tick);
        }
        if (taken == 0 || StopRequestedOnThisThread())
            break;
        for (CServerConnection* connection : walk)
            connection->Flush();
        if (!m_fast)
            break;
    }

    m_behind = false;
    for (size_t i = 0; i < walk.size(); ++i) {
        CServerConnection* connection = walk[i];
        // Now and then, not per client: each look is a kernel call, and a round is short.
        if (i % StopCheckEvery == StopCheckEvery - 1 && StopRequestedOnThisThread())
            return 0;
        const ULONGLONG now = ::GetTickCount64();
        if (sockets && connection->Service(now, m_writeDeadlineMs) != CServerConnection::Health::Ok) {
            Drop(connection);
            continue;
        }
        if (size_t dropped = connection->TakeEndedOverflow(false))
            LogOverflow(*connection, dropped);
        // A client with barcodes left is woken by FD_WRITE when its socket takes more, and
        // looked at again by its deadline at the latest.
        const ULONGLONG deadline = connection->DeadlineAt(m_writeDeadlineMs);
        if (deadline != CServerConnection::NoDeadline) {
            m_behind = true;
            wait = std::min<ULONGLONG>(wait, deadline > now ? deadline - now : 0);
        }
    }
    return wait;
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
