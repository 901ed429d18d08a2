#pragma once
#include "addin/HostInterfaces.h"
#include "runtime/Handle.h"
#include "runtime/Thread.h"

class CMorvikClient;

// Raises the oldest queued barcode in the host, one event per Continue, at most one per period.
class CMorvikSendThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;

    // The event sink is borrowed: the add-in releases it only after the client is gone.
    CMorvikSendThread(CMorvikClient& client, IAsyncEvent* eventSink);
    ~CMorvikSendThread() override;

    void Step() override;
    // The host's acknowledgement of the outstanding event.
    void SignalContinue() { m_continue.Set(); }

private:
    CEvent m_continue;  // manual-reset: set from construction until the first delivery
    CMorvikClient& m_client;
    IAsyncEvent* m_eventSink;
};
