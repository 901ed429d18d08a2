#include "portserver/BroadcastThread.h"
#include "portserver/ClientRegistry.h"
#include "portserver/PortServer.h"
#include "runtime/SectionLock.h"

CBroadcastThread::CBroadcastThread(bool fast, DWORD replayWindowMs, DWORD periodMs, DWORD writeDeadlineMs)
    : CPeriodicThread(periodMs ? static_cast<int32_t>(periodMs) : PeriodMs), m_fast(fast),
      m_replayWindowMs(replayWindowMs), m_writeDeadlineMs(writeDeadlineMs ? writeDeadlineMs : WriteDeadlineMs)
{
}

CBroadcastThread::~CBroadcastThread()
{
    Stop();
}

void CBroadcastThread::SetServer(CPortServer* server, CClientRegistry* registry)
{
    m_server = server;
    m_registry = registry;
}

void CBroadcastThread::Start()
{
    m_startTick = ::GetTickCount64();
    m_startup.clear();
    CPeriodicThread::Start();
}

void CBroadcastThread::Step()
{
    if (!m_server || !m_registry)
        return;
    // Nothing may leave a worker's step: a barcode whose walk failed (out of memory) is lost,
    // the next step goes on with the next one.
    try {
        m_server->ReportDrops();
        // Taken even when no client has a socket: such a barcode is dropped.
        Broadcast(m_server->PopBarcode());
        if (!m_fast)
            return;
        while (!StopRequestedOnThisThread()) {
            const char* barcode = m_server->PopBarcode();
            if (!barcode)
                break;
            Broadcast(barcode);
        }
    } catch (...) {
    }
}

void CBroadcastThread::Broadcast(const char* barcode)
{
    // The registry lock is held only to copy the walk and to drop failed clients, never across
    // a write: the accept thread registers new clients while a slow client is being written.
    // Only this thread removes connections, so the copied pointers stay valid.
    std::vector<CServerConnection*> walk;
    CServerConnection* first = nullptr;
    {
        CSectionLock lock(m_registry->Lock());
        walk.reserve(m_registry->Count());
        for (size_t i = 0; i < m_registry->Count(); ++i)
            walk.push_back(m_registry->At(i));
        first = m_registry->First();
    }

    const bool inWindow = ::GetTickCount64() - m_startTick < m_replayWindowMs;
    if (!inWindow && !m_startup.empty())
        std::vector<std::string>().swap(m_startup);
    const std::string text = barcode ? barcode : "";

    std::vector<CServerConnection*> failed;
    for (CServerConnection* connection : walk) {
        // A stop request ends every socket wait of this thread at once; the walk ends too.
        if (StopRequestedOnThisThread())
            return;
        if (connection->PeekSocket() == 0)
            continue;
        // Clients repeat their handshake on every quiet connection; unread, it would fill the
        // buffers and stall their sends.
        connection->DiscardInput();
        bool ok = true;
        if (!connection->IsCaughtUp()) {
            // Registered after these were broadcast: it has none of them yet.
            for (size_t i = 0; ok && inWindow && i < m_startup.size(); ++i)
                ok = WriteTo(*connection, m_startup[i]);
            connection->SetCaughtUp(true);
        }
        if (ok && barcode)
            ok = WriteTo(*connection, text);
        if (!ok) {
            if (StopRequestedOnThisThread())
                return;  // the stop ended the write, not the client
            failed.push_back(connection);
        }
    }
    if (barcode && inWindow && m_startup.size() < CPortServer::MaxQueued)
        m_startup.push_back(text);

    if (failed.empty())
        return;
    CSectionLock lock(m_registry->Lock());
    for (CServerConnection* connection : failed) {
        if (connection == first) {
            // The first slot stays registered and takes the next accepted client.
            connection->SetCaughtUp(false);
            connection->Close();
        } else {
            m_registry->Remove(connection);
        }
    }
}

bool CBroadcastThread::WriteTo(CServerConnection& connection, const std::string& barcode)
{
    try {
        int32_t written = 0;
        connection.WriteWithin(barcode.c_str(), static_cast<int32_t>(barcode.size()) + 1, written, m_writeDeadlineMs);
        return true;
    } catch (const CSyncSockException&) {
        return false;
    }
}
