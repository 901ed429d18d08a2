#pragma once
#include "addin/HostInterfaces.h"
#include "runtime/Handle.h"
#include "runtime/PacedTicks.h"
#include "runtime/Thread.h"

class CMorvikClient;

// Raises the oldest queued barcode in the host, one event per Continue. It has no period and
// sleeps while the queue is empty. Paced: woken by every new barcode, at most one event per
// 500 ms tick. Fast delivery: the client wakes it when a barcode comes while no event is
// outstanding, and on a Continue while barcodes wait, so an event goes out as soon as one is
// queued and none is outstanding.
// The host may call Done, Init or the last Release from inside the event: the client then
// leaves this thread to end (and delete itself) once the event has returned.
class CMorvikSendThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;

    // The event sink is borrowed: the add-in releases it only after the client is gone.
    CMorvikSendThread(CMorvikClient& client, IAsyncEvent* eventSink, bool fastDelivery = false);
    ~CMorvikSendThread() override;

    void Step() override;
    // Paced: the host's acknowledgement of the outstanding event (fast delivery keeps it in
    // the client).
    void SignalContinue() { m_continue.Set(); }

private:
    CEvent m_continue;  // manual-reset: set from construction until the first delivery
    CMorvikClient& m_client;
    IAsyncEvent* m_eventSink;
    const bool m_fastDelivery;
    CPacedTicks m_ticks;
};
