#pragma once
// The add-in's client of the barcode channel: a read thread that connects (or starts the port
// server) and queues the barcodes, and a send thread that raises them in the host one at a
// time, the next after each Continue.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include "addin/HostInterfaces.h"
#include "module/ComObject.h"
#include "module/ComPtr.h"
#include "portserver/Channel.h"
#include "runtime/BarcodeEncoding.h"
#include "runtime/Handle.h"

class CMorvikReadThread;
class CMorvikSendThread;

// Raised by the client's construction; carries just the text, as a BSTR.
struct CClientFailure {
    CBstr text;
};

class CMorvikClient {
public:
    // The queue keeps at most this many barcodes: a host that does not acknowledge, or a
    // flood of line noise, must not take the process's memory. The oldest go first.
    static constexpr size_t MaxQueued = 1000;
    // Fast delivery: a host that took a barcode within this long is keeping up at its own
    // pace, and a queue without room for one more receive holds the reader instead of
    // dropping (see WaitForRoom). One receive (1,023 bytes) brings at most 512 barcodes.
    static constexpr DWORD TakingMs = 1000;
    static constexpr size_t ReceiveRoom = Channel::MaxBarcode / 2 + 1;

    // Starts the read and send threads. FastDelivery and Encoding of Morvik.cfg are read
    // here, once: they hold for the life of this client. Throws CClientFailure with
    // "Ошибка выделения памяти (CMorvikReadThread)" / "(CMorvikSendThread)" when a thread
    // object cannot be allocated; may also throw CThread::Exception or CSyncSockException.
    explicit CMorvikClient(IAsyncEvent* eventSink);
    virtual ~CMorvikClient();
    CMorvikClient(const CMorvikClient&) = delete;
    CMorvikClient& operator=(const CMorvikClient&) = delete;

    void PushBarcode(const char* text);
    // Called by the read thread before it receives more. Fast delivery: while the queue has
    // no room for one more receive and the host still takes barcodes, waits (ending on the
    // read thread's stop request); what comes meanwhile waits in the connection (the socket
    // buffers and the port server's queue for this client). A host that takes none for
    // TakingMs no longer holds it: the reader goes on and the oldest are dropped, as paced.
    void WaitForRoom();
    CBstr PopBarcode();
    // Fast delivery: the oldest barcode when no event is outstanding, which it then is until
    // the next Continue; otherwise none.
    CBstr PopForEvent();
    // What Continue does: lets the send thread raise the next event.
    void SignalContinue();
    bool IsFastDelivery() const { return m_fastDelivery; }
    // Cycles the read thread has finished (tests wait for them instead of sleeping).
    unsigned CountReadCycles() const;

    // Tests: make the allocation of one thread object fail, or the start of the read thread;
    // SendThreadAfterElection fails the send thread once the read thread has held its first
    // election (and perhaps started a port server).
    enum class FailAllocation { None, ReadThread, SendThread, ReadThreadStart, SendThreadAfterElection };
    static void SetAllocationFailureForTests(FailAllocation which);

private:
    void StopThreads();
    CBstr Pop(bool forEvent);
    void LogDroppedEpisode(size_t dropped);

    // Declared first, released last: the module's code stays mapped until the threads that
    // run it are gone, whatever the host does with DllCanUnloadNow.
    CModuleLockRef m_moduleLock;
    const bool m_fastDelivery;
    const BarcodeEncoding m_encoding;
    // Declared before the threads: both are destroyed only after the threads are gone.
    CCriticalSection m_queueLock;
    std::deque<CBstr> m_queue;
    size_t m_dropped = 0;  // barcodes dropped since the queue was last empty
    // Fast delivery: an event is raised and its Continue has not come. Kept with the queue, so
    // that the send thread is woken only when it can raise one: once per barcode, not by
    // every barcode and every Continue besides (a wineserver round trip each under Wine).
    bool m_outstanding = false;
    ULONGLONG m_lastTaken = 0;       // tick of the last barcode the send thread took
    CEvent m_room{false, false};     // set when the queue gets room for one more receive
    // The send thread to wake on a new barcode, set only while it runs.
    std::atomic<CMorvikSendThread*> m_wakeOnPush{nullptr};
    std::unique_ptr<CMorvikReadThread> m_readThread;
    std::unique_ptr<CMorvikSendThread> m_sendThread;
};
