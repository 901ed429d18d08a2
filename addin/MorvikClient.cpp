// Winsock 2 before windows.h (the client header brings the latter; the read thread the former).
#include <winsock2.h>
#include "addin/MorvikClient.h"
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include "addin/MorvikReadThread.h"
#include "addin/MorvikSendThread.h"
#include "runtime/SectionLock.h"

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

// Barcodes are bytes of the system's ANSI code page; the host wants UTF-16.
CBstr AnsiToBstr(const char* text)
{
    int length = static_cast<int>(std::strlen(text));
    if (length == 0)
        return CBstr(L"", 0);
    int wide = ::MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    CBstr result = CBstr::Attach(::SysAllocStringLen(nullptr, static_cast<UINT>(wide)));
    if (result.Get())
        ::MultiByteToWideChar(CP_ACP, 0, text, length, result.Get(), wide);
    return result;
}

}  // namespace

void CMorvikClient::SetAllocationFailureForTests(FailAllocation which)
{
    g_failAllocation = which;
}

CMorvikClient::CMorvikClient(IAsyncEvent* eventSink)
{
    m_readThread = AllocateThread<CMorvikReadThread>(FailAllocation::ReadThread, *this);
    if (!m_readThread)
        throw CClientFailure{CBstr(L"Ошибка выделения памяти (CMorvikReadThread)")};
    try {
        m_readThread->Start();
        m_sendThread = AllocateThread<CMorvikSendThread>(FailAllocation::SendThread, *this, eventSink);
        if (!m_sendThread)
            throw CClientFailure{CBstr(L"Ошибка выделения памяти (CMorvikSendThread)")};
        m_sendThread->Start();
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
    if (m_readThread) {
        // Closing first makes a waiting receive fail at once.
        m_readThread->Close();
        m_readThread->Stop();
        m_readThread.reset();
    }
    if (m_sendThread) {
        m_sendThread->Stop();
        m_sendThread.reset();
    }
}

void CMorvikClient::PushBarcode(const char* text)
{
    if (!text)
        return;
    CBstr barcode = AnsiToBstr(text);
    CSectionLock lock(m_queueLock.Get());
    m_queue.push_back(std::move(barcode));
}

CBstr CMorvikClient::PopBarcode()
{
    CSectionLock lock(m_queueLock.Get());
    if (m_queue.empty())
        return CBstr();
    CBstr head = std::move(m_queue.front());
    m_queue.pop_front();
    return head;
}

void CMorvikClient::SignalContinue()
{
    if (m_sendThread)
        m_sendThread->SignalContinue();
}
