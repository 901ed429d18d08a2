#include "portserver/BroadcastThread.h"
#include "portserver/ClientRegistry.h"
#include "portserver/PortServer.h"
#include "runtime/SectionLock.h"
#include <cstring>

CBroadcastThread::CBroadcastThread() : CPeriodicThread(PeriodMs)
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

void CBroadcastThread::Step()
{
    if (!m_server || !m_registry)
        return;
    // Taken even when no client has a socket: such a barcode is dropped.
    const char* barcode = m_server->PopBarcode();
    const int32_t length = barcode ? static_cast<int32_t>(std::strlen(barcode)) + 1 : 0;

    CSectionLock lock(m_registry->Lock());
    size_t count = m_registry->Count();
    size_t position = 0;
    // A stop request ends every socket wait of this thread at once; the walk then ends too, so
    // a stop never has to terminate this thread while it holds the registry lock.
    while (position < count && !StopRequestedOnThisThread()) {
        CServerConnection* connection = m_registry->At(position);
        if (connection->PeekSocket() == 0) {
            ++position;
            continue;
        }
        // Clients repeat their handshake on every quiet connection; unread, it would fill the
        // buffers and stall their sends.
        connection->DiscardInput();
        if (!barcode) {
            ++position;
            continue;
        }
        try {
            int32_t written = 0;
            connection->Write(barcode, length, written, WriteTimeoutSeconds);
            ++position;
        } catch (const CSyncSockException&) {
            if (StopRequestedOnThisThread())
                break;  // the stop ended the write, not the client
            if (position == 0) {
                // The first slot stays registered and takes the next accepted client.
                connection->Close();
                ++position;
            } else {
                m_registry->Remove(connection);
                count = m_registry->Count();
            }
        } catch (...) {
            ++position;
        }
    }
}
