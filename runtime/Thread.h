#pragma once
#include <windows.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "runtime/Handle.h"

// A code and a text; not derived from std::exception, so it is caught only as itself.
template <class Code, class Text>
class TException {
public:
    TException(Code code, const Text& text) : m_code(code), m_text(text) {}
    virtual ~TException() = default;
    Code GetCode() const { return m_code; }
    const Text& GetText() const { return m_text; }

private:
    Code m_code;
    Text m_text;
};

// A thread object with a start and a bounded stop.
class CThread {
public:
    enum Errors : int32_t { StartFailed = 0, AlreadyRunning = 1 };

    class Exception : public TException<Errors, std::string> {
    public:
        using TException::TException;
        ~Exception() override;
    };

    // How long Stop waits before it terminates the thread: the last resort only.
    static constexpr DWORD StopTimeoutMs = 2000;
    // The exit code a thread ended by that last resort has.
    static constexpr DWORD TerminatedExitCode = 0xFFFFFFFF;

    CThread();
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    virtual void Start();
    virtual void Stop();
    virtual unsigned Run() = 0;

    bool IsStarted() const { return m_thread.IsValid(); }
    // Exit code of the thread the last Stop ended: TerminatedExitCode when Stop had to end it.
    DWORD LastExitCode() const { return m_lastExitCode; }
    // True on the thread this object runs.
    bool IsCurrentThread() const { return m_threadId != 0 && m_threadId == ::GetCurrentThreadId(); }
    // Called on this object's own thread: the thread deletes the object when Run returns.
    void DeleteOnExit() { m_deleteOnExit = true; }

protected:
    void StopThread();

private:
    static unsigned __stdcall Entry(void* self);
    // A counted reference to the DLL this code is linked into; null in a program.
    static HMODULE ReferenceThisModule();

    // Our own handle from _beginthreadex: it stays valid after the thread ends, until Stop
    // closes it, so Stop never waits on a handle that is gone.
    CHandle m_thread;
    DWORD m_threadId = 0;
    DWORD m_lastExitCode = 0;
    // The DLL this code lives in, referenced by the running thread and released by its last
    // act (FreeLibraryAndExitThread): a host that frees the library while a worker runs
    // cannot unmap the code under it, and the loader's detach has no thread to wait for.
    // Null when the code is linked into the program itself.
    HMODULE m_module = nullptr;
    bool m_deleteOnExit = false;
};

// A thread that repeats Step after each period until asked to stop.
class CPeriodicThread : public CThread {
public:
    // A worker with no period steps only when woken.
    static constexpr int32_t NoPeriod = -1;

    explicit CPeriodicThread(int32_t periodMs);
    ~CPeriodicThread() override;

    void Stop() override;
    unsigned Run() override;
    virtual void RequestStop();
    virtual void Step() = 0;
    // Runs the next Step now instead of after the rest of the period: a worker that works on
    // its input is woken by whoever hands it input. Wakes that come while a Step runs fold
    // into one further Step.
    void Wake() { m_wake.Set(); }

    int32_t GetPeriod() const { return m_period; }
    bool IsStopRequested() const { return m_stopFlag.load(); }

private:
    int32_t m_period;
    CEvent m_stop;           // auto-reset: the loop's wait consumes it
    CEvent m_stopRequested;  // manual-reset: stays set so that waits inside Step see it too
    // Set with m_stopRequested: a look at the event is a wineserver round trip under Wine,
    // and workers look between every two pieces of work.
    std::atomic<bool> m_stopFlag{false};
    CEvent m_wake;           // auto-reset
};

// Waits that a Step makes must wake on its thread's stop request. The periodic loop publishes
// its stop-request event for the thread it runs on; code called from a Step (sockets, the
// serial port, the send thread) waits through these helpers.
HANDLE CurrentStopRequest();
bool StopRequestedOnThisThread();

enum class WaitResult { Signalled, TimedOut, Stopped, Failed };
// Waits for `h` (may be null: then only the stop request and the time-out count).
WaitResult WaitUnlessStopped(HANDLE h, DWORD timeoutMs);
// Waits for any of `count` handles (null ones are left out); on Signalled, `which` tells the
// index of the first one set. A stop request that comes with a handle wins.
WaitResult WaitUnlessStopped(const HANDLE* handles, DWORD count, DWORD timeoutMs, DWORD* which = nullptr);

// Stops a worker and destroys it. On the worker's own thread (a host that calls Done from
// inside the event that thread raises) it cannot wait for itself: the stop is requested and
// the thread destroys the object once its current Step has returned.
template <class Worker>
void StopAndDestroy(std::unique_ptr<Worker>& worker)
{
    if (!worker)
        return;
    if (worker->IsCurrentThread()) {
        worker->RequestStop();
        worker.release()->DeleteOnExit();
        return;
    }
    worker->Stop();
    worker.reset();
}
