#pragma once
// API agreed between the add-in object and the client (the client's author fills it in).
#include <cstddef>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"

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

    void PushBarcode(const char* text);
    CBstr PopBarcode();
    // What Continue does: lets the send thread raise the next event.
    void SignalContinue();

    // Tests: make the allocation of one thread object fail.
    enum class FailAllocation { None, ReadThread, SendThread };
    static void SetAllocationFailureForTests(FailAllocation which);
};
