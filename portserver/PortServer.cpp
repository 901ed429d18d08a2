#include "portserver/PortServer.h"
#include "portserver/BroadcastThread.h"
#include "portserver/ListenServer.h"
#include "portserver/SerialReadThread.h"
#include "portserver/ServerConnection.h"
#include "runtime/SectionLock.h"
#include <algorithm>
#include <cstring>

CPortServer::CPortServer(const char* settings, int32_t tcpPort, CLogFile* log)
    : CPortServer(settings, tcpPort, log, std::make_unique<CClientConnection>())
{
}

CPortServer::CPortServer(const char* settings, int32_t tcpPort, CLogFile* log,
                         std::unique_ptr<CServerConnection> firstSlot)
{
    // Should a step throw, the members unwind in reverse: the listener closes its socket and
    // its first slot, the workers stop, the serial port closes.
    m_reader = std::make_unique<CSerialReadThread>(settings);
    m_broadcaster = std::make_unique<CBroadcastThread>();
    m_listener = std::make_unique<CListenServer>(std::move(firstSlot), log);
    m_reader->SetServer(this);
    m_broadcaster->SetServer(this, &m_listener->Registry());
    m_listener->StartListening(nullptr, tcpPort);
    m_reader->Start();
    m_broadcaster->Start();
}

CPortServer::~CPortServer()
{
    m_reader->Stop();
    m_reader->Close();
    m_broadcaster->Stop();
    m_listener->Shutdown();
    CSectionLock lock(m_queueLock.Get());
    m_queue.clear();
}

bool CPortServer::IsPortOpen() const
{
    return m_reader->IsOpen();
}

void CPortServer::PushBarcode(const char* text)
{
    CSectionLock lock(m_queueLock.Get());
    m_queue.emplace_back(text ? text : "");
}

const char* CPortServer::PopBarcode()
{
    CSectionLock lock(m_queueLock.Get());
    if (m_queue.empty())
        return nullptr;
    const std::string& oldest = m_queue.front();
    size_t length = std::min(oldest.size(), sizeof m_sendBuffer - 1);
    std::memcpy(m_sendBuffer, oldest.data(), length);
    m_sendBuffer[length] = '\0';
    m_queue.pop_front();
    return m_sendBuffer;
}

size_t CPortServer::CountConnections()
{
    CClientRegistry& registry = m_listener->Registry();
    CSectionLock lock(registry.Lock());
    size_t connected = 0;
    for (size_t i = 0; i < registry.Count(); ++i)
        connected += registry.At(i)->PeekSocket() != 0;
    return connected;
}

size_t CPortServer::CountQueued()
{
    CSectionLock lock(m_queueLock.Get());
    return m_queue.size();
}
