#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include "runtime/Thread.h"

class CClientRegistry;
class CLogFile;
class CPortServer;
class CServerConnection;

// Takes barcodes from the server's queue into every watched client's own queue and sends
// each client what its socket takes without waiting: a client that does not read holds up
// nobody else. On the way it drops what clients send and notices those that have gone.
// Paced: one barcode per 500 ms step. Fast: the step drains the queue at once and then waits
// for the next barcode or socket event (or the stop request) without returning.
class CBroadcastThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;
    // A client with barcodes waiting that takes none of them for this long is dropped.
    static constexpr DWORD WriteDeadlineMs = 10000;
    // Fast mode's longest wait without an event: overflow episodes of the queue are reported.
    static constexpr DWORD IdleCheckMs = 1000;
    // Fast mode: barcodes queued to every client before each is sent what its socket takes.
    static constexpr size_t BatchSize = 32;

    // periodMs and writeDeadlineMs: 0 for the constants above.
    explicit CBroadcastThread(bool fast = false, DWORD periodMs = 0, DWORD writeDeadlineMs = 0);
    ~CBroadcastThread() override;

    // Set by the server before the thread starts; `log` may be null.
    void SetServer(CPortServer* server, CClientRegistry* registry, CLogFile* log = nullptr);
    // A barcode has been queued: fast mode sends it at once.
    void Notify();
    void Step() override;

private:
    // One round: every queued barcode (one when paced) to every client, then, with `sockets`,
    // every client served. Returns whether a client still has barcodes its socket did not take.
    bool Round(bool sockets = true);
    std::vector<CServerConnection*> Walk();
    // Gone, failed or too slow (closed, refused, or past the deadline).
    void Drop(CServerConnection* connection);
    void LogOverflow(CServerConnection& connection, size_t dropped);

    CPortServer* m_server = nullptr;
    CClientRegistry* m_registry = nullptr;
    CLogFile* m_log = nullptr;
    bool m_fast;
    DWORD m_writeDeadlineMs;
    CEvent m_queued{false, false};  // fast: set by Notify
};
