#include "addin/MorvikReadThread.h"
#include <cstdio>
#include <memory>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "net/SockAddr.h"
#include "portserver/PortServer.h"
#include "portserver/SerialEntries.h"
#include "runtime/LogFile.h"
#include "runtime/Settings.h"

CMorvikReadThread::CMorvikReadThread(CMorvikClient& client, bool fastDelivery)
    : CPeriodicThread(PeriodMs), m_client(client), m_fastDelivery(fastDelivery), m_buffer{}
{
}

CMorvikReadThread::~CMorvikReadThread()
{
    // The thread uses both bases; it must be gone before either is torn down.
    Close();
    Stop();
}

void CMorvikReadThread::Step()
{
    try {
        Cycle();
    } catch (...) {
        // A zero code (an idle receive that timed out) keeps the connection for the next cycle.
        if (LastError() != 0)
            Close();
    }
    if (m_fastDelivery && PeekSocket() == 0)
        ScheduleRetry();
    ++m_steps;
}

// No connection after this step: the server has gone or none answered yet. While quick
// retries are left, pause (waking on the stop request) and run the next step at once.
void CMorvikReadThread::ScheduleRetry()
{
    if (m_connectedAt != 0) {
        if (::GetTickCount64() - m_connectedAt >= GoodConnectionMs)
            m_retries = 0;
        m_connectedAt = 0;
    }
    if (m_retries >= sizeof RetryPausesMs / sizeof RetryPausesMs[0])
        return;
    DWORD pause = RetryPausesMs[m_retries++];
    if (pause != 0 && WaitUnlessStopped(nullptr, pause) == WaitResult::Stopped)
        return;
    Wake();
}

void CMorvikReadThread::Cycle()
{
    if (GetSocket() == 0 && !ConnectToServer())
        return;

    int32_t sent = 0;
    Send(Channel::Handshake, Channel::HandshakeSize, sent, SendSeconds);

    for (;;) {
        int32_t received = 0;
        Receive(m_buffer, ReceiveSize, received, ReceiveSeconds);
        if (received <= 0) {
            // The server has gone (its process ended or it shut down): a new cycle must find
            // or start another one, not send handshakes into a dead connection first.
            Close();
            return;
        }
        for (const std::string& text : m_framing.Feed(m_buffer, static_cast<size_t>(received))) {
            m_client.PushBarcode(text.c_str());
            m_retries = 0;
        }
    }
}

bool CMorvikReadThread::ConnectToServer()
{
    // Port with its range check, listening address and delivery mode; problems logged once.
    CKestoSettings settings = ReadKestoSettings(&ProcessLog());
    const int32_t port = settings.port;

    Create();
    try {
        ConnectLocal(port);
        NoteTcpPortFree(port);
        return true;
    } catch (const CSyncSockException&) {
    }
    if (StartPortServerAndConnect(settings))
        return true;
    // An unconnected socket would only fail the next handshake (after up to its time-out,
    // and with a code the platform may leave at zero): drop it, the next cycle starts afresh.
    Close();
    return false;
}

bool CMorvikReadThread::StartPortServerAndConnect(const CKestoSettings& settings)
{
    // Nothing answers: this process makes the one server, which binds once and then looks
    // for a serial port itself (Com1..Com16 of its own Morvik.cfg, the first that opens).
    std::unique_ptr<CPortServer>& slot = AddInSlots().portServer;
    // One server per process: the old one goes before the new one takes the TCP port.
    slot.reset();
    PortServerOptions options;
    options.tcpPort = settings.port;
    options.listenAddress = settings.listenAddress;
    options.fastDelivery = settings.fastDelivery;
    options.keepGroupSeparator = settings.keepGroupSeparator;
    options.readAllPorts = settings.readAllPorts;
    options.encoding = settings.encoding;
    try {
        slot = std::make_unique<CPortServer>(&ReadSerialEntries, options, &ProcessLog());
    } catch (const CSyncSockException&) {
        // Bind failed. Another host may have bound it a moment ago; only when nothing answers
        // even now does another program hold the port.
        Create();
        try {
            ConnectLocal(settings.port);
            NoteTcpPortFree(settings.port);
            return true;
        } catch (const CSyncSockException&) {
        }
        NoteTcpPortHeld(settings.port);
        return false;
    }
    NoteTcpPortFree(settings.port);
    // A fresh socket: after a refused connect not every platform lets the same one retry.
    Create();
    ConnectLocal(settings.port);
    return true;
}

void CMorvikReadThread::NoteTcpPortHeld(int32_t port)
{
    if (m_tcpPortHeld)
        return;
    m_tcpPortHeld = true;
    char line[200];
    std::snprintf(line, sizeof line,
                  "Port server: TCP port %ld is held by another program that does not answer; no port server "
                  "can start until it is free.", static_cast<long>(port));
    ProcessLog().WriteLine(line);
}

void CMorvikReadThread::NoteTcpPortFree(int32_t port)
{
    if (!m_tcpPortHeld)
        return;
    m_tcpPortHeld = false;
    char line[120];
    std::snprintf(line, sizeof line, "Port server: TCP port %ld is usable again.", static_cast<long>(port));
    ProcessLog().WriteLine(line);
}

void CMorvikReadThread::ConnectLocal(int32_t port)
{
    Connect(CSockAddr(Channel::LoopbackAddress, static_cast<uint16_t>(port)));
    m_connectedAt = ::GetTickCount64();
    // A new connection is a new stream: a tail left by the old one is no barcode.
    m_framing.Reset();
}
