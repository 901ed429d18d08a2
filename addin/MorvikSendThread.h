#pragma once
#include "addin/HostInterfaces.h"
#include "runtime/Handle.h"
#include "runtime/PacedTicks.h"
#include "runtime/Thread.h"

class CMorvikClient;

// Raises the oldest queued barcode in the host, one event per Continue. The client wakes it
// on every new barcode; it has no period and sleeps while the queue is empty. Fast delivery:
// every Continue wakes it too, so an event goes out as soon as one is queued and none is
// outstanding. Paced: at most one per 500 ms tick.
// The host may call Done, Init or the last Release from inside the event: the client then
// leaves this thread to end (and delete itself) once the event has returned.
class CMorvikSendThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;

    // The event sink is borrowed: the add-in releases it only after the client is gone.
    CMorvikSendThread(CMorvikClient& client, IAsyncEvent* eventSink, bool fastDelivery = false);
    ~CMorvikSendThread() override;

    void Step() override;
    // The host's acknowledgement of the outstanding event.
    void SignalContinue()
    {
        m_continue.Set();
        if (m_fastDelivery)
            Wake();
    }

private:
    CEvent m_continue;  // manual-reset: set from construction until the first delivery
    CMorvikClient& m_client;
    IAsyncEvent* m_eventSink;
    const bool m_fastDelivery;
    CPacedTicks m_ticks;
};
