#pragma once
#include <atomic>
#include <cstdint>
#include "addin/BarcodeFraming.h"
#include "addin/Election.h"
#include "net/SyncSock.h"
#include "portserver/Channel.h"
#include "runtime/Handle.h"
#include "runtime/Thread.h"

class CMorvikClient;

// The client end of the local barcode channel: the thread object is itself the channel socket.
// Each cycle without a connection lets the election connect it (CElection: another process's
// port server or this one's); connected, it sends the handshake and receives barcodes into
// the client's queue.
class CMorvikReadThread : public CPeriodicThread, public CSyncSock {
public:
    static constexpr int32_t PeriodMs = 500;
    static constexpr int32_t SendSeconds = 10;
    static constexpr int32_t ReceiveSeconds = 10;
    static constexpr int32_t ReceiveSize = static_cast<int32_t>(Channel::MaxBarcode);

    // Fast delivery: a connection that ends is tried again at once, then after these pauses;
    // after the last one the period rules again, as in paced mode. A server that is being
    // taken over by another process answers within the first few.
    static constexpr DWORD RetryPausesMs[] = {0, 25, 50, 100, 200, 400};
    // A connection that lived this long, or brought a barcode, was a good one: the next loss
    // starts the quick retries afresh. One that ends sooner does not (a server that accepts
    // and closes at once gets no more attempts than in paced mode).
    static constexpr DWORD GoodConnectionMs = 1000;

    CMorvikReadThread(CMorvikClient& client, bool fastDelivery = false);
    ~CMorvikReadThread() override;

    void Step() override;
    // Steps run so far: lets a test wait for cycles instead of sleeping through them.
    unsigned CountSteps() const { return m_steps.load(); }
    // Elections held so far (cycles that had no connection to begin with).
    unsigned CountElections() const { return m_elections.load(); }

private:
    void Cycle();
    void ScheduleRetry();
    bool ConnectToServer();
    // Receive that also ends, returning false, once the server's process has ended.
    bool ReceiveWhileServerLives(int32_t& received);
    void WatchServerProcess(DWORD before, DWORD after);

    CMorvikClient& m_client;
    const bool m_fastDelivery;
    std::atomic<unsigned> m_steps{0};
    std::atomic<unsigned> m_elections{0};
    size_t m_retries = 0;           // quick retries spent since the last good connection
    ULONGLONG m_connectedAt = 0;    // tick of the last connect, 0 while none
    CElection m_election;
    CBarcodeFraming m_framing;
    CHandle m_serverProcess;        // the process serving this connection, when another one
    char m_buffer[ReceiveSize + 1];
};
