#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>
#include "runtime/Thread.h"

class CClientRegistry;
class CPortServer;
class CServerConnection;

// Takes barcodes from the server's queue and writes each to every registered client; on the
// way it drops whatever the clients have sent. Paced: one barcode per 500 ms step. Fast: woken
// by each push, it drains the queue in order at once.
class CBroadcastThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;
    // One barcode to one client, every partial send included; a client that has not taken it
    // by then is dropped.
    static constexpr DWORD WriteDeadlineMs = 10000;
    // Barcodes broadcast within `replayWindowMs` of the start are sent to every client
    // registered within that window that missed them (PortServerOptions).
    // periodMs and writeDeadlineMs: 0 for the constants above.
    explicit CBroadcastThread(bool fast = false, DWORD replayWindowMs = 0, DWORD periodMs = 0,
                              DWORD writeDeadlineMs = 0);
    ~CBroadcastThread() override;

    // Set by the server before the thread starts.
    void SetServer(CPortServer* server, CClientRegistry* registry);
    void Start() override;
    void Step() override;

private:
    void Broadcast(const char* barcode);
    bool WriteTo(CServerConnection& connection, const std::string& barcode);

    CPortServer* m_server = nullptr;
    CClientRegistry* m_registry = nullptr;
    bool m_fast;
    DWORD m_replayWindowMs;
    DWORD m_writeDeadlineMs;
    ULONGLONG m_startTick = 0;
    std::vector<std::string> m_startup;  // broadcast within the start-up window, in order
};
