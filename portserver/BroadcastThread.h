#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include "runtime/PacedTicks.h"
#include "runtime/Thread.h"

class CClientRegistry;
class CLogFile;
class CPortServer;
class CServerConnection;

// Takes barcodes from the server's queue into every watched client's own queue and sends
// each client what its socket takes without waiting: a client that does not read holds up
// nobody else. On the way it drops what clients send and notices those that have gone.
// Its one step runs until the stop request: it sleeps until a barcode is queued, a client's
// socket can be read or written or closes, or a time it must act at comes (a client's write
// deadline, the end of an overflow episode, paced mode's next tick); an idle server costs
// nothing. Paced: one barcode per 500 ms tick. Fast: the queue is drained at once.
class CBroadcastThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;
    // A client with barcodes waiting that takes none of them for this long is dropped.
    static constexpr DWORD WriteDeadlineMs = 10000;
    // Fast mode: barcodes queued to every client before each is sent what its socket takes.
    static constexpr size_t BatchSize = 32;
    // Clients served between two looks at the stop request.
    static constexpr size_t StopCheckEvery = 16;

    // periodMs (paced mode's tick) and writeDeadlineMs: 0 for the constants above.
    explicit CBroadcastThread(bool fast = false, DWORD periodMs = 0, DWORD writeDeadlineMs = 0);
    ~CBroadcastThread() override;

    // Set by the server before the thread starts; `log` may be null.
    void SetServer(CPortServer* server, CClientRegistry* registry, CLogFile* log = nullptr);
    // A barcode has been queued: fast mode sends it at once, paced mode on its next tick.
    void Notify();
    void Step() override;

private:
    // One round: every queued barcode (one when paced, on its tick) to every client, then,
    // with `sockets`, every client served. Returns how long the next wait may last without
    // an event.
    DWORD Round(bool sockets);
    // Paced: how many barcodes this round may take (0 or 1), and the wait until the next tick
    // when a barcode waits for it.
    size_t PacedTake(ULONGLONG now, DWORD& wait);
    std::vector<CServerConnection*> Walk();
    // Gone, failed or too slow (closed, refused, or past the deadline).
    void Drop(CServerConnection* connection);
    void LogOverflow(CServerConnection& connection, size_t dropped);

    CPortServer* m_server = nullptr;
    CClientRegistry* m_registry = nullptr;
    CLogFile* m_log = nullptr;
    bool m_fast;
    DWORD m_writeDeadlineMs;
    CPacedTicks m_ticks;
    CEvent m_queued{false, false};  // set by Notify
    bool m_behind = false;          // after a round: a client has barcodes its socket did not take
};
