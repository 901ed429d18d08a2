#include "addin/MorvikSendThread.h"
#include "addin/MorvikClient.h"
#include "module/ComPtr.h"

CMorvikSendThread::CMorvikSendThread(CMorvikClient& client, IAsyncEvent* eventSink, bool fastDelivery)
    // Woken when there is a barcode to raise: nothing to look at between.
    : CPeriodicThread(NoPeriod),
      m_continue(true, false),
      m_client(client),
      m_eventSink(eventSink),
      m_fastDelivery(fastDelivery),
      m_ticks(PeriodMs, ::GetTickCount64())
{
    // The first barcode needs no Continue.
    m_continue.Set();
}

CMorvikSendThread::~CMorvikSendThread()
{
    // The thread must be gone before the continue event closes.
    Stop();
    m_continue.Set();
}

void CMorvikSendThread::Step()
{
    CBstr barcode;
    if (m_fastDelivery) {
        // The client keeps the outstanding event with its queue and wakes this thread only
        // when an event can go: no wait and no reset here.
        barcode = m_client.PopForEvent();
        if (!barcode.Get())
            return;
    } else {
        // The barcode that woke this step goes on the next tick.
        if (WaitUnlessStopped(nullptr, m_ticks.WaitMs(::GetTickCount64())) == WaitResult::Stopped)
            return;
        // A host that never acknowledges must not hold up the stop: the wait also ends on it.
        if (WaitUnlessStopped(m_continue.Get(), INFINITE) != WaitResult::Signalled)
            return;
        barcode = m_client.PopBarcode();
        if (!barcode.Get()) {
            m_ticks.Forget();
            return;
        }
        m_continue.Unset();
    }
    if (m_eventSink) {
        // In-parameters: they stay ours and are freed after the call.
        CBstr source(L"AddIn.MorvikAddIn");
        CBstr message(L"Barcode");
        m_eventSink->ExternalEvent(source.Get(), message.Get(), barcode.Get());
    }
    if (!m_fastDelivery) {
        // Another barcode may wait: the next step looks, a tick after this one.
        m_ticks.Took(::GetTickCount64());
        Wake();
    }
}
