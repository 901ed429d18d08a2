#include "addin/MorvikReadThread.h"
#include "addin/MorvikClient.h"
#include "portserver/SerialEntries.h"
#include "portserver/ServerProcessMark.h"
#include "runtime/LogFile.h"
#include "runtime/Settings.h"

CMorvikReadThread::CMorvikReadThread(CMorvikClient& client, bool fastDelivery)
    : CPeriodicThread(PeriodMs),
      m_client(client),
      m_fastDelivery(fastDelivery),
      m_election(&ReadSerialEntries, &ProcessLog()),
      m_buffer{}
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
    } catch (const CSyncSockException&) {
        // A zero code (an idle receive that timed out) keeps the connection for the next cycle.
        if (LastError() != 0)
            Close();
        // Fast: that cycle starts at once. After the period instead, a scan that came in
        // between would wait for it, up to 500 ms after every quiet 10 seconds.
        else if (m_fastDelivery && PeekSocket() != 0)
            Wake();
    } catch (...) {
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
        m_client.WaitForRoom();
        int32_t received = 0;
        if (!ReceiveWhileServerLives(received)) {
            ProcessLog().WriteLine("Client: the port server's process has ended but its connection stayed open; "
                                   "connecting again.");
            Close();
            return;
        }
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

// One wait on the socket, the stop request and the server's process together: a server
// process that has ended while its connection stays open (under Wine a killed process's
// socket can outlive it) ends the wait at once, and an idle connection costs nothing.
bool CMorvikReadThread::ReceiveWhileServerLives(int32_t& received)
{
    return ReceiveUnless(m_serverProcess.Get(), m_buffer, ReceiveSize, received, ReceiveSeconds);
}

// The name read before the connect is the server connected to, unless that process had
// ended already (then the connect found the one named after it). A takeover between the two
// reads is resolved towards the older one: at worst one extra reconnect.
void CMorvikReadThread::WatchServerProcess(DWORD before, DWORD after)
{
    m_serverProcess.Reset();
    for (DWORD process : {before, after}) {
        if (process == 0 || process == ::GetCurrentProcessId())
            continue;
        CHandle handle(::OpenProcess(SYNCHRONIZE, FALSE, process));
        if (handle && ::WaitForSingleObject(handle.Get(), 0) == WAIT_TIMEOUT) {
            m_serverProcess = std::move(handle);
            return;
        }
    }
}

bool CMorvikReadThread::ConnectToServer()
{
    // Port with its range check, listening address and delivery mode; problems logged once.
    const CKestoSettings settings = ReadKestoSettings(&ProcessLog());
    const DWORD before = ReadServerProcess(settings.port);
    bool connected = m_election.Elect(*this, settings);
    ++m_elections;
    if (!connected)
        return false;
    WatchServerProcess(before, ReadServerProcess(settings.port));
    m_connectedAt = ::GetTickCount64();
    // A new connection is a new stream: a tail left by the old one is no barcode.
    m_framing.Reset();
    return true;
}
