#pragma once
// The add-in's client of the barcode channel: a read thread that connects (or starts the port
// server) and queues the barcodes, and a send thread that raises them in the host one at a
// time, the next after each Continue.
#include <cstddef>
#include <deque>
#include <memory>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"
#include "runtime/Handle.h"

class CMorvikReadThread;
class CMorvikSendThread;

// Raised by the client's construction; carries just the text, as a BSTR.
struct CClientFailure {
    CBstr text;
};

class CMorvikClient {
public:
    // Starts the read and send threads. Throws CClientFailure with
    // "Ошибка выделения памяти (CMorvikReadThread)" / "(CMorvikSendThread)" when a thread
    // object cannot be allocated; may also throw CThread::Exception or CSyncSockException.
    explicit CMorvikClient(IAsyncEvent* eventSink);
    virtual ~CMorvikClient();
    CMorvikClient(const CMorvikClient&) = delete;
    CMorvikClient& operator=(const CMorvikClient&) = delete;

    void PushBarcode(const char* text);
    CBstr PopBarcode();
    // What Continue does: lets the send thread raise the next event.
    void SignalContinue();

    // Tests: make the allocation of one thread object fail.
    enum class FailAllocation { None, ReadThread, SendThread };
    static void SetAllocationFailureForTests(FailAllocation which);

private:
    void StopThreads();

    // Declared before the threads: both are destroyed only after the threads are gone.
    CCriticalSection m_queueLock;
    std::deque<CBstr> m_queue;
    std::unique_ptr<CMorvikReadThread> m_readThread;
    std::unique_ptr<CMorvikSendThread> m_sendThread;
};
