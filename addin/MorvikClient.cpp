// Winsock 2 before windows.h (the client header brings the latter; the read thread the former).
#include <winsock2.h>
#include "addin/MorvikClient.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include "addin/BarcodeText.h"
#include "addin/MorvikReadThread.h"
#include "addin/MorvikSendThread.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"
#include "runtime/Settings.h"

namespace {

std::atomic<CMorvikClient::FailAllocation> g_failAllocation{CMorvikClient::FailAllocation::None};

// Null when the memory cannot be had (or a test says so); the constructor's own exceptions
// pass through.
template <class T, class... Args>
std::unique_ptr<T> AllocateThread(CMorvikClient::FailAllocation which, Args&&... args)
{
    if (g_failAllocation.load() == which)
        return nullptr;
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

}  // namespace

static_assert(CMorvikClient::ReceiveRoom >= CMorvikReadThread::ReceiveSize / 2 + 1,
              "one receive fits into the room the reader waits for");

void CMorvikClient::SetAllocationFailureForTests(FailAllocation which)
{
    g_failAllocation = which;
}

CMorvikClient::CMorvikClient(IAsyncEvent* eventSink)
    : m_fastDelivery(ReadKestoSettings(&ProcessLog()).fastDelivery), m_encoding(ReadKestoSettings().encoding)
{
    m_readThread = AllocateThread<CMorvikReadThread>(FailAllocation::ReadThread, *this, m_fastDelivery);
    if (!m_readThread)
        throw CClientFailure{CBstr(L"Ошибка выделения памяти (CMorvikReadThread)")};
    try {
        if (g_failAllocation.load() == FailAllocation::ReadThreadStart)
            throw CThread::Exception(CThread::StartFailed, "Ошибка запуска потока.");
        m_readThread->Start();
        // Fast: the first connection now, not one period from now.
        if (m_fastDelivery)
            m_readThread->Wake();
        if (g_failAllocation.load() == FailAllocation::SendThreadAfterElection) {
            for (ULONGLONG start = ::GetTickCount64(); m_readThread->CountElections() == 0 &&
                                                       ::GetTickCount64() - start < 20000;)
                ::Sleep(10);
            throw CClientFailure{CBstr(L"Ошибка выделения памяти (CMorvikSendThread)")};
        }
        m_sendThread = AllocateThread<CMorvikSendThread>(FailAllocation::SendThread, *this, eventSink,
                                                         m_fastDelivery);
        if (!m_sendThread)
            throw CClientFailure{CBstr(L"Ошибка выделения памяти (CMorvikSendThread)")};
        m_sendThread->Start();
        m_wakeOnPush = m_sendThread.get();
        // A barcode pushed before the pointer was set is not left behind.
        m_sendThread->Wake();
    } catch (...) {
        // No destructor runs for a half-built client: nothing it started may outlive it.
        StopThreads();
        throw;
    }
}

CMorvikClient::~CMorvikClient()
{
    StopThreads();
}

void CMorvikClient::StopThreads()
{
    m_wakeOnPush = nullptr;
    if (m_readThread) {
        // The request first: the receive that the close ends must not be followed by a quick
        // reconnect (fast delivery retries at once) that leaves a stray connection behind.
        // Closing then makes a waiting receive fail at once.
        m_readThread->RequestStop();
        m_readThread->Close();
        m_readThread->Stop();
        m_readThread.reset();
    }
    // Done from inside the event the send thread raises: that thread ends after the event.
    StopAndDestroy(m_sendThread);
    // An overflow still going on when the client stops is logged all the same.
    size_t dropped = 0;
    {
        CSectionLock lock(m_queueLock.Get());
        std::swap(dropped, m_dropped);
    }
    LogDroppedEpisode(dropped);
}

void CMorvikClient::PushBarcode(const char* text)
{
    if (!text)
        return;
    // Bytes of the ANSI code page or UTF-8, by this host's Encoding; the host wants UTF-16.
    const std::wstring wide = BarcodeText(text, std::strlen(text), m_encoding);
    CBstr barcode(wide.data(), static_cast<UINT>(wide.size()));
    bool idle = false;
    {
        CSectionLock lock(m_queueLock.Get());
        if (m_queue.size() >= MaxQueued) {
            m_queue.pop_front();
            ++m_dropped;
        }
        m_queue.push_back(std::move(barcode));
        idle = !m_outstanding;
    }
    // While an event is outstanding its Continue wakes the sender.
    if (CMorvikSendThread* sender = m_wakeOnPush.load(); sender && idle)
        sender->Wake();
}

CBstr CMorvikClient::PopBarcode()
{
    return Pop(false);
}

CBstr CMorvikClient::PopForEvent()
{
    return Pop(true);
}

CBstr CMorvikClient::Pop(bool forEvent)
{
    CBstr head;
    size_t dropped = 0;
    {
        CSectionLock lock(m_queueLock.Get());
        if (forEvent && m_outstanding)
            return head;
        if (!m_queue.empty()) {
            // Once, as the queue gets room: a held reader is not woken by every barcode.
            if (m_queue.size() == MaxQueued - ReceiveRoom + 1)
                m_room.Set();
            head = std::move(m_queue.front());
            m_queue.pop_front();
            m_outstanding = forEvent;
            m_lastTaken = ::GetTickCount64();
        }
        // An overflow episode ends when the host has caught up with the queue.
        if (m_queue.empty())
            std::swap(dropped, m_dropped);
    }
    LogDroppedEpisode(dropped);
    return head;
}

void CMorvikClient::WaitForRoom()
{
    if (!m_fastDelivery)
        return;
    for (;;) {
        {
            CSectionLock lock(m_queueLock.Get());
            if (m_queue.size() <= MaxQueued - ReceiveRoom || ::GetTickCount64() - m_lastTaken >= TakingMs)
                return;
        }
        if (WaitUnlessStopped(m_room.Get(), TakingMs) == WaitResult::Stopped)
            return;
    }
}

void CMorvikClient::LogDroppedEpisode(size_t dropped)
{
    if (dropped == 0)
        return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "Client: the barcode queue was full (%u barcodes); the %u oldest were dropped.",
                  static_cast<unsigned>(MaxQueued), static_cast<unsigned>(dropped));
    ProcessLog().WriteLine(line);
}

unsigned CMorvikClient::CountReadCycles() const
{
    return m_readThread ? m_readThread->CountSteps() : 0;
}

void CMorvikClient::SignalContinue()
{
    if (!m_fastDelivery) {
        if (m_sendThread)
            m_sendThread->SignalContinue();
        return;
    }
    bool queued = false;
    {
        CSectionLock lock(m_queueLock.Get());
        m_outstanding = false;
        queued = !m_queue.empty();
    }
    if (CMorvikSendThread* sender = m_wakeOnPush.load(); sender && queued)
        sender->Wake();
}
