#include "runtime/Thread.h"
#include <process.h>
#include <utility>

namespace {
thread_local HANDLE t_stopRequest = nullptr;
thread_local const std::atomic<bool>* t_stopFlag = nullptr;
}

CThread::Exception::~Exception() = default;

CThread::CThread() = default;

CThread::~CThread()
{
    StopThread();
}

void CThread::Start()
{
    if (m_thread)
        throw Exception(AlreadyRunning, "Поток уже запущен.");
    // The runtime's start sets up its per-thread data; created suspended so the handle is
    // stored before the thread can run.
    m_module = ReferenceThisModule();
    m_deleteOnExit = false;
    unsigned id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, &CThread::Entry, this, CREATE_SUSPENDED, &id);
    if (h == 0) {
        if (m_module)
            ::FreeLibrary(std::exchange(m_module, nullptr));
        throw Exception(StartFailed, "Ошибка запуска потока.");
    }
    m_thread.Reset(reinterpret_cast<HANDLE>(h));
    m_threadId = id;
    ::ResumeThread(m_thread.Get());
}

void CThread::Stop()
{
    StopThread();
}

void CThread::StopThread()
{
    if (!m_thread)
        return;
    // A thread never waits for itself (nor terminates itself): it is on its way out already.
    if (IsCurrentThread()) {
        m_thread.Reset();
        m_threadId = 0;
        return;
    }
    if (::WaitForSingleObject(m_thread.Get(), StopTimeoutMs) == WAIT_TIMEOUT) {
        ::TerminateThread(m_thread.Get(), TerminatedExitCode);
        // TerminateThread only starts the end: what the thread may touch is freed after it is
        // really gone.
        ::WaitForSingleObject(m_thread.Get(), INFINITE);
        // Terminated, it never released its module reference.
        if (m_module)
            ::FreeLibrary(m_module);
    }
    m_module = nullptr;
    DWORD code = 0;
    m_lastExitCode = ::GetExitCodeThread(m_thread.Get(), &code) ? code : 0;
    m_thread.Reset();
    m_threadId = 0;
}

HMODULE CThread::ReferenceThisModule()
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&CThread::Entry), &module) ||
        module == ::GetModuleHandleW(nullptr))
        return nullptr;
    // Counted this time: released by the thread's FreeLibraryAndExitThread.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&CThread::Entry),
                              &module))
        return nullptr;
    return module;
}

unsigned __stdcall CThread::Entry(void* self)
{
    CThread* thread = static_cast<CThread*>(self);
    HMODULE module = thread->m_module;
    unsigned code = thread->Run();
    if (thread->m_deleteOnExit)
        delete thread;
    // The last reference may be this one: the module is unmapped without returning into it.
    if (module)
        ::FreeLibraryAndExitThread(module, code);
    return code;
}

CPeriodicThread::CPeriodicThread(int32_t periodMs)
    : m_period(periodMs), m_stop(false, false), m_stopRequested(true, false), m_wake(false, false)
{
}

CPeriodicThread::~CPeriodicThread()
{
    // Stop before the events close, so the thread never waits on a closed event.
    m_stopFlag = true;
    m_stop.Set();
    m_stopRequested.Set();
    StopThread();
}

void CPeriodicThread::Stop()
{
    RequestStop();
    StopThread();
    // The thread is gone. A request it never consumed (an idle object, a thread that had
    // already ended or was terminated) must not end the next run before its first Step.
    m_stop.Unset();
    m_stopRequested.Unset();
    m_stopFlag = false;
    m_wake.Unset();
}

void CPeriodicThread::RequestStop()
{
    // The flag first: whoever wakes on the events finds it set.
    m_stopFlag = true;
    m_stopRequested.Set();
    m_stop.Set();
}

unsigned CPeriodicThread::Run()
{
    t_stopRequest = m_stopRequested.Get();
    t_stopFlag = &m_stopFlag;
    // The stop event comes first: a stop and a wake together end the loop.
    const HANDLE events[2] = {m_stop.Get(), m_wake.Get()};
    const DWORD period = m_period < 0 ? INFINITE : static_cast<DWORD>(m_period);
    for (;;) {
        DWORD r = ::WaitForMultipleObjects(2, events, FALSE, period);
        if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0 + 1)
            break;
        Step();
    }
    t_stopRequest = nullptr;
    t_stopFlag = nullptr;
    return 0;
}

HANDLE CurrentStopRequest()
{
    return t_stopRequest;
}

bool StopRequestedOnThisThread()
{
    return t_stopFlag && t_stopFlag->load();
}

WaitResult WaitUnlessStopped(HANDLE h, DWORD timeoutMs)
{
    return WaitUnlessStopped(&h, 1, timeoutMs);
}

WaitResult WaitUnlessStopped(const HANDLE* handles, DWORD count, DWORD timeoutMs, DWORD* which)
{
    HANDLE all[MAXIMUM_WAIT_OBJECTS];
    DWORD index[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    if (t_stopRequest)
        all[n++] = t_stopRequest;
    const DWORD first = n;
    for (DWORD i = 0; i < count && n < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (handles[i]) {
            index[n] = i;
            all[n++] = handles[i];
        }
    }
    if (n == 0) {
        ::Sleep(timeoutMs);
        return WaitResult::TimedOut;
    }
    DWORD r = ::WaitForMultipleObjects(n, all, FALSE, timeoutMs);
    if (r == WAIT_TIMEOUT)
        return WaitResult::TimedOut;
    if (r < WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + n)
        return WaitResult::Failed;
    if (r - WAIT_OBJECT_0 < first)
        return WaitResult::Stopped;
    if (which)
        *which = index[r - WAIT_OBJECT_0];
    return WaitResult::Signalled;
}
