#pragma once
#include <cstdint>
#include "runtime/Thread.h"

class CClientRegistry;
class CPortServer;

// Takes one barcode at a time from the server's queue and writes it to every registered
// client; on the way it drops whatever the clients have sent.
class CBroadcastThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;
    static constexpr int32_t WriteTimeoutSeconds = 10;

    CBroadcastThread();
    ~CBroadcastThread() override;

    // Set by the server before the thread starts.
    void SetServer(CPortServer* server, CClientRegistry* registry);
    void Step() override;

private:
    CPortServer* m_server = nullptr;
    CClientRegistry* m_registry = nullptr;
};
