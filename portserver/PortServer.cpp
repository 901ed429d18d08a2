/*
 * Builds the listener, the serial reader and the broadcaster and joins them through a bounded
 * barcode queue. The reader pushes barcodes, and the broadcaster pops them and asks when an
 * overflow episode is over; both take m_queueLock. Shutdown stops the reader, then the
 * broadcaster, then the listener, and only then empties the queue and logs any drops still
 * counted.
 */
#include "portserver/PortServer.h"
#include "portserver/BroadcastThread.h"
#include "portserver/ListenServer.h"
#include "portserver/SerialReadThread.h"
#include "portserver/ServerConnection.h"
#include "portserver/ServerProcessMark.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {
// Defaults apart from the port and a zero grace: loopback address, paced delivery, no session
// check.
PortServerOptions PacedOn(int32_t tcpPort)
{
    PortServerOptions options;
    options.tcpPort = tcpPort;
    // A server for one known port is no takeover: it reads at once.
    options.readGraceMs = 0;
    return options;
}
}

CPortServer::CPortServer(const char* settings, int32_t tcpPort, CLogFile* log)
    : CPortServer(FixedSerialEntry(settings), PacedOn(tcpPort), log)
{
}

CPortServer::CPortServer(const char* settings, int32_t tcpPort, CLogFile* log,
                         std::unique_ptr<CServerConnection> firstSlot)
    : CPortServer(FixedSerialEntry(settings), PacedOn(tcpPort), log, std::move(firstSlot))
{
}

CPortServer::CPortServer(SerialEntrySource entries, const PortServerOptions& options, CLogFile* log)
    : CPortServer(std::move(entries), options, log, std::make_unique<CClientConnection>())
{
}

CPortServer::CPortServer(SerialEntrySource entries, const PortServerOptions& options, CLogFile* log,
                         std::unique_ptr<CServerConnection> firstSlot)
    : m_log(log), m_fast(options.fastDelivery)
{
    // A null first slot falls back to the channel's own connection class, as the three-argument
    // constructor does.
    if (!firstSlot)
        firstSlot = std::make_unique<CClientConnection>();
    // Should a step throw, the members unwind in reverse: the listener closes its socket and
    // its first slot, the workers stop, the serial port closes.
    m_listener = std::make_unique<CListenServer>(std::move(firstSlot), log);
    // Look-ups without sessionOf mean the system's own, and a zero wait means the listener's own
    // 500 ms.
    if (options.ownSessionOnly)
        m_listener->AdmitOwnSessionOnly(options.peerLookups.sessionOf ? options.peerLookups : SystemPeerLookups(),
                                        options.unknownOwnerWaitMs ? options.unknownOwnerWaitMs
                                                                   : CListenServer::UnknownOwnerWaitMs);
    // Bound before any serial open: a process that cannot listen never touches the port.
    m_listener->StartListening(options.listenAddress.c_str(), options.tcpPort);
    // Only a process that listens names itself: one that lost the bind would hide the server.
    m_mark = std::make_unique<CServerProcessMark>(options.tcpPort);

    m_reader = std::make_unique<CSerialReadThread>(std::move(entries), log);
    m_broadcaster = std::make_unique<CBroadcastThread>(m_fast, options.broadcastPeriodMs, options.writeDeadlineMs);
    m_reader->SetServer(this);
    m_reader->SetKeepGroupSeparator(options.keepGroupSeparator);
    m_reader->SetReadAllPorts(options.readAllPorts);
    m_reader->SetEncoding(options.encoding);
    // The grace counts from now. With readGraceMs at -1, the first read comes 1000 ms after
    // construction in fast mode and 2000 ms after it when paced.
    m_reader->SetReadNotBefore(::GetTickCount64() + options.ReadGrace());
    m_broadcaster->SetServer(this, &m_listener->Registry(), log);
    m_reader->Start();
    m_broadcaster->Start();
    // The port is opened at once in either mode; the accept thread and the broadcaster take
    // their first step now too, instead of after their period.
    m_reader->Wake();
    m_listener->Wake();
    m_broadcaster->Wake();
}

CPortServer::~CPortServer()
{
    Shutdown();
}

void CPortServer::Shutdown()
{
    // A second call, such as the destructor's after an explicit Shutdown, returns here.
    if (m_shutDown)
        return;
    m_shutDown = true;
    // The reader ends and closes its port first, so no push meets the queue clear below. The
    // broadcaster ends before the listener replaces the connections it walks.
    m_reader->Stop();
    m_reader->Close();
    m_broadcaster->Stop();
    m_listener->Shutdown();
    size_t dropped = 0;
    {
        CSectionLock lock(m_queueLock.Get());
        m_queue.clear();
        // Drops still counted are logged now, even inside an episode's quiet period.
        dropped = m_dropped;
        m_dropped = 0;
    }
    LogDrops(dropped);
}

bool CPortServer::WorkerWasTerminated() const
{
    constexpr DWORD kTerminated = CThread::TerminatedExitCode;
    return m_reader->LastExitCode() == kTerminated || m_broadcaster->LastExitCode() == kTerminated ||
           m_listener->LastExitCode() == kTerminated;
}

bool CPortServer::IsPortOpen() const
{
    return m_reader->IsReading();
}

void CPortServer::PushBarcode(const char* text)
{
    {
        CSectionLock lock(m_queueLock.Get());
        try {
            // With 1000 queued, the next push drops the oldest first. The drop tick restarts the
            // episode's quiet time.
            if (m_queue.size() >= MaxQueued) {
                m_queue.pop_front();
                ++m_dropped;
                m_lastDropTick = ::GetTickCount64();
            }
            // A null text is queued as an empty barcode.
            m_queue.emplace_back(text ? text : "");
        } catch (const std::bad_alloc&) {
            ++m_dropped;
            m_lastDropTick = ::GetTickCount64();
        }
    }
    if (m_broadcaster)
        m_broadcaster->Notify();
}

const char* CPortServer::PopBarcode()
{
    CSectionLock lock(m_queueLock.Get());
    if (m_queue.empty())
        return nullptr;
    const std::string& oldest = m_queue.front();
    // Cut to fit with its NUL in the 1024-byte buffer: a 1500-character barcode sends its first
    // 1023 characters.
    size_t length = std::min(oldest.size(), sizeof m_sendBuffer - 1);
    std::memcpy(m_sendBuffer, oldest.data(), length);
    m_sendBuffer[length] = '\0';
    m_queue.pop_front();
    // The same buffer is returned by every pop, so its contents are only good until the next
    // PopBarcode.
    return m_sendBuffer;
}

DWORD CPortServer::ReportDrops()
{
    size_t dropped = 0;
    DWORD left = INFINITE;
    {
        CSectionLock lock(m_queueLock.Get());
        // Example: with the last drop 300 ms ago, quiet is 300, so left becomes 700 and nothing is
        // logged. At 1000 ms or more, the count is taken and reset.
        const ULONGLONG quiet = ::GetTickCount64() - m_lastDropTick;
        if (m_dropped > 0 && quiet >= OverflowQuietMs) {
            dropped = m_dropped;
            m_dropped = 0;
        } else if (m_dropped > 0) {
            left = static_cast<DWORD>(OverflowQuietMs - quiet);
        }
    }
    // Called after the lock is released; a zero count writes nothing.
    LogDrops(dropped);
    return left;
}

void CPortServer::LogDrops(size_t dropped)
{
    if (!m_log || dropped == 0)
        return;
    char line[160];
    // The line gives the queue's limit, not how many barcodes are waiting now.
    std::snprintf(line, sizeof line, "Port server: barcode queue full (%u waiting); %lu oldest barcodes dropped.",
                  static_cast<unsigned>(MaxQueued), static_cast<unsigned long>(dropped));
    m_log->WriteLine(line);
}

size_t CPortServer::CountConnections()
{
    CClientRegistry& registry = m_listener->Registry();
    CSectionLock lock(registry.Lock());
    size_t connected = 0;
    for (size_t i = 0; i < registry.Count(); ++i)
        connected += registry.At(i)->PeekSocket() != 0 && registry.At(i)->IsWatched();
    return connected;
}

size_t CPortServer::CountQueued()
{
    CSectionLock lock(m_queueLock.Get());
    return m_queue.size();
}
