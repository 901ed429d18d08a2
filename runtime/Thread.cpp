#include "runtime/Thread.h"
#include <process.h>

namespace {
thread_local HANDLE t_stopRequest = nullptr;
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
    uintptr_t h = _beginthreadex(nullptr, 0, &CThread::Entry, this, CREATE_SUSPENDED, nullptr);
    if (h == 0)
        throw Exception(StartFailed, "Ошибка запуска потока.");
    m_thread.Reset(reinterpret_cast<HANDLE>(h));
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
    if (::WaitForSingleObject(m_thread.Get(), StopTimeoutMs) == WAIT_TIMEOUT) {
        ::TerminateThread(m_thread.Get(), TerminatedExitCode);
        // TerminateThread is asynchronous: give the thread a moment to be gone before the exit
        // code is read, but the stop time-out is spent already and is not waited a second time.
        ::WaitForSingleObject(m_thread.Get(), TerminateConfirmMs);
    }
    DWORD code = 0;
    m_lastExitCode = ::GetExitCodeThread(m_thread.Get(), &code) ? code : 0;
    m_thread.Reset();
}

unsigned __stdcall CThread::Entry(void* self)
{
    return static_cast<CThread*>(self)->Run();
}

CPeriodicThread::CPeriodicThread(int32_t periodMs)
    : m_period(periodMs), m_stop(false, false), m_stopRequested(true, false), m_wake(false, false)
{
}

CPeriodicThread::~CPeriodicThread()
{
    // Stop before the events close, so the thread never waits on a closed event.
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
    m_stop.Reset();
    m_stopRequested.Reset();
    m_wake.Reset();
}

void CPeriodicThread::RequestStop()
{
    m_stopRequested.Set();
    m_stop.Set();
}

unsigned CPeriodicThread::Run()
{
    t_stopRequest = m_stopRequested.Get();
    // The stop event comes first: a stop and a wake together end the loop.
    const HANDLE events[2] = {m_stop.Get(), m_wake.Get()};
    for (;;) {
        DWORD r = ::WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(m_period));
        if (r != WAIT_TIMEOUT && r != WAIT_OBJECT_0 + 1)
            break;
        Step();
    }
    t_stopRequest = nullptr;
    return 0;
}

HANDLE CurrentStopRequest()
{
    return t_stopRequest;
}

bool StopRequestedOnThisThread()
{
    return t_stopRequest && ::WaitForSingleObject(t_stopRequest, 0) == WAIT_OBJECT_0;
}

WaitResult WaitUnlessStopped(HANDLE h, DWORD timeoutMs)
{
    HANDLE handles[2];
    DWORD count = 0;
    if (t_stopRequest)
        handles[count++] = t_stopRequest;
    if (h)
        handles[count++] = h;
    if (count == 0) {
        ::Sleep(timeoutMs);
        return WaitResult::TimedOut;
    }
    DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
    if (r == WAIT_TIMEOUT)
        return WaitResult::TimedOut;
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count)
        return handles[r - WAIT_OBJECT_0] == t_stopRequest ? WaitResult::Stopped : WaitResult::Signalled;
    return WaitResult::Failed;
}
