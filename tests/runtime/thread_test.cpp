// Worker threads and the scoped lock, driven through the real thread and event APIs.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include "runtime/Handle.h"
#include "runtime/PacedTicks.h"
#include "runtime/SectionLock.h"
#include "runtime/Thread.h"
#include "tests/support/Prompt.h"

namespace {

using addintest::Prompt;
using addintest::TimedMs;

constexpr DWORD kDeadlineMs = 5000;

ULONGLONG Now() { return ::GetTickCount64(); }

bool WaitFor(const CEvent& e, DWORD ms = kDeadlineMs) { return ::WaitForSingleObject(e.Get(), ms) == WAIT_OBJECT_0; }

// A periodic worker whose Step is given by the test. It records when each Step starts, signals
// `entered` on every Step and keeps a handle of its own thread, so the test can wait for the
// thread to end by itself without touching the object's handle.
class CTestWorker : public CPeriodicThread {
public:
    explicit CTestWorker(int32_t periodMs, std::function<void(CTestWorker&)> body = {})
        : CPeriodicThread(periodMs), m_body(std::move(body)) {}
    ~CTestWorker() override { Stop(); }

    void Step() override
    {
        if (m_selfId != ::GetCurrentThreadId()) {
            HANDLE h = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &h,
                              SYNCHRONIZE, FALSE, 0);
            m_self.Reset(h);
            m_selfId = ::GetCurrentThreadId();
        }
        ULONGLONG t = Now();
        if (steps.load() == 0)
            firstStepAt = t;
        else
            minGap = std::min(minGap.load(), t - lastStepAt.load());
        lastStepAt = t;
        ++steps;
        entered.Set();
        if (m_body)
            m_body(*this);
    }

    // Waits until the worker's current thread has ended; call it after `entered` was seen.
    bool WaitThreadEnded(DWORD ms = kDeadlineMs)
    {
        return m_self && ::WaitForSingleObject(m_self.Get(), ms) == WAIT_OBJECT_0;
    }

    std::atomic<int> steps{0};
    std::atomic<ULONGLONG> firstStepAt{0};
    std::atomic<ULONGLONG> lastStepAt{0};
    std::atomic<ULONGLONG> minGap{~0ULL};
    CEvent entered{false, false};

private:
    std::function<void(CTestWorker&)> m_body;
    CHandle m_self;
    DWORD m_selfId = 0;
};

// A plain thread whose Run returns at once.
class CShortThread : public CThread {
public:
    ~CShortThread() override { Stop(); }
    unsigned Run() override
    {
        HANDLE h = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &h,
                          SYNCHRONIZE, FALSE, 0);
        self.Reset(h);
        ran.Set();
        return 7;
    }
    CHandle self;
    CEvent ran{true, false};
};

TEST(PeriodicThread, FirstStepComesOnePeriodAfterStartAndStepsKeepThePeriod)
{
    CTestWorker w(200);
    ULONGLONG started = Now();
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_GE(w.firstStepAt - started, 180u);  // never at once
    EXPECT_LT(w.firstStepAt - started, 2000u);
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_GE(w.minGap.load(), 180u);
    w.Stop();
    EXPECT_FALSE(w.IsStarted());
}

TEST(PeriodicThread, WakeRunsTheNextStepWithoutWaitingForThePeriod)
{
    // A period no test waits out: every Step here comes from a wake.
    CTestWorker w(60 * 60 * 1000);
    w.Start();
    w.Wake();
    ASSERT_TRUE(WaitFor(w.entered));
    w.Wake();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_EQ(w.steps.load(), 2);
    w.Stop();
    EXPECT_EQ(w.LastExitCode(), 0u);
}

TEST(PeriodicThread, WakesDuringAStepFoldIntoOneMoreStep)
{
    CEvent release(true, false);
    CTestWorker w(60 * 60 * 1000, [&](CTestWorker& self) {
        if (self.steps.load() == 1)
            WaitUnlessStopped(release.Get(), kDeadlineMs);
    });
    w.Start();
    w.Wake();
    ASSERT_TRUE(WaitFor(w.entered));
    for (int i = 0; i < 5; ++i)
        w.Wake();
    release.Set();
    ASSERT_TRUE(WaitFor(w.entered));
    // No third Step follows: the five wakes were one.
    EXPECT_FALSE(WaitFor(w.entered, 300));
    EXPECT_EQ(w.steps.load(), 2);
}

TEST(PeriodicThread, StopWinsOverAPendingWake)
{
    CTestWorker w(60 * 60 * 1000);
    w.Start();
    w.RequestStop();
    w.Wake();
    w.Stop();
    EXPECT_EQ(w.steps.load(), 0);
    EXPECT_EQ(w.LastExitCode(), 0u);
}

// Termination only starts a thread's end: Stop returns once the thread is really gone, so
// that its owner may free what the thread touches.
TEST(PeriodicThread, TerminatedThreadHasEndedWhenStopReturns)
{
    std::atomic<DWORD> id{0};
    CEvent known(true, false);
    CTestWorker w(10, [&](CTestWorker&) {
        id = ::GetCurrentThreadId();
        known.Set();
        ::Sleep(60000);
    });
    w.Start();
    ASSERT_TRUE(WaitFor(known));
    CHandle thread(::OpenThread(SYNCHRONIZE, FALSE, id.load()));
    ASSERT_TRUE(thread);
    w.Stop();
    EXPECT_EQ(w.LastExitCode(), CThread::TerminatedExitCode);
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 0), WAIT_OBJECT_0) << "Stop returned before the thread ended";
}

// A worker asked to stop from its own Step (an owner called back on the worker's thread)
// neither waits for itself nor terminates itself: Stop returns, the Step goes on, and the
// thread then ends by itself, deleting its object when asked to.
TEST(PeriodicThread, StopAndDestroyOnTheWorkersOwnThread)
{
    std::unique_ptr<CTestWorker> owned;
    CEvent afterStop(true, false);
    CHandle thread;
    owned = std::make_unique<CTestWorker>(10, [&](CTestWorker&) {
        HANDLE h = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &h, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        thread.Reset(h);
        StopAndDestroy(owned);
        afterStop.Set();
    });
    CTestWorker* raw = owned.get();
    raw->Start();
    ASSERT_TRUE(WaitFor(afterStop)) << "the Step did not go on after its own stop";
    EXPECT_EQ(owned, nullptr);
    ASSERT_EQ(::WaitForSingleObject(thread.Get(), kDeadlineMs), WAIT_OBJECT_0) << "the thread runs on";
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeThread(thread.Get(), &code));
    EXPECT_EQ(code, 0u) << "terminated";
}

TEST(PeriodicThread, StopBetweenStepsReturnsAtOnceWithoutTermination)
{
    CTestWorker w(50);
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_TRUE(Prompt("stop between steps", TimedMs([&] { w.Stop(); })));
    EXPECT_EQ(w.LastExitCode(), 0u);
    EXPECT_FALSE(w.IsStarted());
    EXPECT_FALSE(w.IsStopRequested());
}

TEST(PeriodicThread, StepThatIgnoresTheStopRequestIsTerminatedAfterTheStopTimeout)
{
    // Plain Sleep holds no lock, so terminating it is safe.
    std::atomic<bool> block{true};
    CTestWorker w(10, [&](CTestWorker&) {
        if (block)
            ::Sleep(6000);
    });
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    ULONGLONG t = Now();
    w.Stop();
    ULONGLONG took = Now() - t;
    EXPECT_GE(took, CThread::StopTimeoutMs - 100);
    // One stop time-out in all: not a second one after the termination.
    EXPECT_LT(took, 2 * CThread::StopTimeoutMs - 200);
    EXPECT_EQ(w.LastExitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(w.IsStarted());
    // The stop request that the terminated thread never consumed must not end the next run.
    block = false;
    int before = w.steps.load();
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_GT(w.steps.load(), before);
    w.Stop();
    EXPECT_EQ(w.LastExitCode(), 0u);
}

TEST(PeriodicThread, StepWaitingUnlessStoppedEndsPromptlyOnStop)
{
    std::atomic<int> result{-1};
    std::atomic<bool> sawStop{false};
    CTestWorker w(10, [&](CTestWorker&) {
        result = static_cast<int>(WaitUnlessStopped(nullptr, 30000));
        sawStop = StopRequestedOnThisThread();
    });
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_TRUE(Prompt("stop of a step waiting unless stopped", TimedMs([&] { w.Stop(); })));
    EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Stopped));
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(w.LastExitCode(), 0u);
    EXPECT_EQ(w.steps.load(), 1);
}

TEST(PeriodicThread, WaitUnlessStoppedStillSeesItsOwnHandleInsideAStep)
{
    CEvent signalled(true, true);
    std::atomic<int> withHandle{-1}, timedOut{-1}, afterRequest{-1};
    CTestWorker w(10, [&](CTestWorker& self) {
        withHandle = static_cast<int>(WaitUnlessStopped(signalled.Get(), 1000));
        timedOut = static_cast<int>(WaitUnlessStopped(nullptr, 0));
        self.RequestStop();
        afterRequest = static_cast<int>(WaitUnlessStopped(signalled.Get(), 1000));
    });
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    ASSERT_TRUE(w.WaitThreadEnded());
    EXPECT_EQ(withHandle.load(), static_cast<int>(WaitResult::Signalled));
    EXPECT_EQ(timedOut.load(), static_cast<int>(WaitResult::TimedOut));
    // Once the stop is requested it wins over a handle that is signalled too.
    EXPECT_EQ(afterRequest.load(), static_cast<int>(WaitResult::Stopped));
    w.Stop();
}

TEST(PeriodicThread, WaitHelpersOutsideAWorkerSeeNoStopRequest)
{
    EXPECT_EQ(CurrentStopRequest(), nullptr);
    EXPECT_FALSE(StopRequestedOnThisThread());
    CEvent set(true, true), unset(true, false);
    EXPECT_EQ(WaitUnlessStopped(set.Get(), 0), WaitResult::Signalled);
    EXPECT_EQ(WaitUnlessStopped(unset.Get(), 20), WaitResult::TimedOut);
    EXPECT_EQ(WaitUnlessStopped(nullptr, 0), WaitResult::TimedOut);
}

TEST(PeriodicThread, RequestStopInsideStepEndsTheLoopWithoutAnotherStep)
{
    std::atomic<bool> stepReturned{false};
    CTestWorker w(20, [&](CTestWorker& self) {
        self.RequestStop();
        stepReturned = true;
    });
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    ASSERT_TRUE(w.WaitThreadEnded());
    EXPECT_TRUE(stepReturned.load());
    EXPECT_EQ(w.steps.load(), 1);
    EXPECT_TRUE(w.IsStopRequested());
    EXPECT_TRUE(w.IsStarted());  // ended by itself, but not yet stopped
    EXPECT_TRUE(Prompt("stop of a worker that ended by itself", TimedMs([&] { w.Stop(); })));
    EXPECT_EQ(w.LastExitCode(), 0u);
    EXPECT_FALSE(w.IsStopRequested());
}

TEST(PeriodicThread, StopOnAnIdleObjectReturnsAtOnceAndLeavesItStartable)
{
    CTestWorker w(20);
    EXPECT_TRUE(Prompt("two stops of an idle worker", TimedMs([&] {
        w.Stop();
        w.Stop();
    })));
    EXPECT_FALSE(w.IsStarted());
    // A stop of an idle worker must not be left pending for the next run.
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    w.Stop();
    EXPECT_GE(w.steps.load(), 1);
}

TEST(PeriodicThread, RestartsAfterEachKindOfStop)
{
    CTestWorker w(10, [&](CTestWorker& self) {
        if (self.steps.load() == 1)
            self.RequestStop();
    });
    // Ended by itself, then stopped.
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    ASSERT_TRUE(w.WaitThreadEnded());
    w.Stop();
    // Stopped between steps.
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    w.Stop();
    EXPECT_EQ(w.LastExitCode(), 0u);
    // Runs again after a stop. A step of the run before may have left `entered` set.
    int before = w.steps.load();
    w.entered.Unset();
    w.Start();
    ASSERT_TRUE(WaitFor(w.entered));
    EXPECT_GT(w.steps.load(), before);
    w.Stop();
}

// Paced delivery's ticks, period 500, started at 1000: a piece waits for the first tick at or
// after its coming, ticks counted from the last piece that went. Each case is a run of looks
// (WaitMs at a time and its answer) and outcomes (Took at a time, Forget).
struct TickStep {
    enum Kind { Look, Took, Forget } kind;
    ULONGLONG now;
    DWORD waitMs;  // what a look answers
};

struct TickCase {
    const char* name;
    std::vector<TickStep> steps;
};

class PacedTicksTest : public ::testing::TestWithParam<TickCase> {};

TEST_P(PacedTicksTest, OnePiecePerTick)
{
    CPacedTicks ticks(500, 1000);
    size_t i = 0;
    for (const TickStep& step : GetParam().steps) {
        ++i;
        if (step.kind == TickStep::Took)
            ticks.Took(step.now);
        else if (step.kind == TickStep::Forget)
            ticks.Forget();
        else
            EXPECT_EQ(ticks.WaitMs(step.now), step.waitMs) << "step " << i << ", a look at " << step.now;
    }
}

constexpr TickStep::Kind kLook = TickStep::Look, kTook = TickStep::Took, kForget = TickStep::Forget;

INSTANTIATE_TEST_SUITE_P(
    Table, PacedTicksTest,
    ::testing::Values(
        TickCase{"FirstPieceWaitsForTheFirstTickAfterTheStart", {{kLook, 1000, 500}}},
        TickCase{"PieceBetweenTicksWaitsForTheNext", {{kLook, 1200, 300}, {kLook, 1499, 1}, {kLook, 1500, 0}}},
        TickCase{"PieceOnATickGoesAtOnce", {{kLook, 2500, 0}}},
        TickCase{"NextPieceWaitsAWholePeriod", {{kLook, 1500, 0}, {kTook, 1500, 0}, {kLook, 1500, 500}}},
        // A piece held up past its tick (a Continue that came late) moves the ticks with it:
        // the next piece never goes sooner than a period after it.
        TickCase{"LatePieceMovesTheTicks",
                 {{kLook, 1200, 300}, {kLook, 2290, 0}, {kTook, 2290, 0}, {kLook, 2300, 490}}},
        TickCase{"PieceAfterAnIdleSpellWaitsOnlyForTheNextTick",
                 {{kLook, 1500, 0}, {kTook, 1500, 0}, {kLook, 7300, 200}}},
        // A look that found nothing leaves no stale tick behind for the piece that comes later.
        TickCase{"ForgottenLookFixesNoTick", {{kLook, 1200, 300}, {kForget, 0, 0}, {kLook, 1800, 200}}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

TEST(Thread, SecondStartThrowsAlreadyRunningEvenAfterTheThreadEndedByItself)
{
    CShortThread t;
    t.Start();
    ASSERT_TRUE(WaitFor(t.ran));
    ASSERT_EQ(::WaitForSingleObject(t.self.Get(), kDeadlineMs), WAIT_OBJECT_0);
    try {
        t.Start();
        FAIL() << "second Start did not throw";
    } catch (const TException<CThread::Errors, std::string>& e) {
        EXPECT_EQ(e.GetCode(), CThread::AlreadyRunning);
        EXPECT_EQ(e.GetText(), "Поток уже запущен.");
    }
    EXPECT_TRUE(t.IsStarted());
    // The object keeps its own handle, so Stop of a thread that is gone returns at once.
    EXPECT_TRUE(Prompt("stop of a thread that is gone", TimedMs([&] { t.Stop(); })));
    EXPECT_EQ(t.LastExitCode(), 7u);
    EXPECT_FALSE(t.IsStarted());
    t.ran.Unset();
    t.Start();
    EXPECT_TRUE(WaitFor(t.ran));
    t.Stop();
}

TEST(Thread, AlreadyRunningIsCaughtAsItsOwnType)
{
    CShortThread t;
    t.Start();
    EXPECT_THROW(t.Start(), CThread::Exception);
    t.Stop();
}

TEST(Thread, ExceptionTextsAreStoredAsWindows1251Bytes)
{
    CThread::Exception e(CThread::StartFailed, "Ошибка запуска потока.");
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_EQ(e.GetText(), "\xCE\xF8\xE8\xE1\xEA\xE0 \xE7\xE0\xEF\xF3\xF1\xEA\xE0 \xEF\xEE\xF2\xEE\xEA\xE0.");
    CThread::Exception copy = e;
    EXPECT_EQ(copy.GetText(), e.GetText());
}

struct Probe {
    CRITICAL_SECTION* cs;
    bool entered;
};

DWORD WINAPI ProbeSection(void* p)
{
    auto* probe = static_cast<Probe*>(p);
    probe->entered = ::TryEnterCriticalSection(probe->cs) != FALSE;
    if (probe->entered)
        ::LeaveCriticalSection(probe->cs);
    return 0;
}

// Whether another thread can enter the section right now.
bool OtherThreadCanEnter(CRITICAL_SECTION* cs)
{
    Probe probe{cs, false};
    CHandle thread(::CreateThread(nullptr, 0, &ProbeSection, &probe, 0, nullptr));
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), kDeadlineMs), WAIT_OBJECT_0);
    return probe.entered;
}

TEST(SectionLock, UnlockThenDestructionLeavesOnce)
{
    CCriticalSection cs;
    ::EnterCriticalSection(cs.Get());  // an outer hold that must survive the lock object
    {
        CSectionLock lock(cs.Get());
        EXPECT_TRUE(lock.IsLocked());
        lock.Unlock();
        lock.Unlock();
        EXPECT_FALSE(lock.IsLocked());
    }
    EXPECT_FALSE(OtherThreadCanEnter(cs.Get()));
    ::LeaveCriticalSection(cs.Get());
    EXPECT_TRUE(OtherThreadCanEnter(cs.Get()));
}

TEST(SectionLock, LockTwiceEntersOnce)
{
    CCriticalSection cs;
    {
        CSectionLock lock(cs.Get());
        lock.Lock();
        EXPECT_FALSE(OtherThreadCanEnter(cs.Get()));
        lock.Unlock();
        EXPECT_TRUE(OtherThreadCanEnter(cs.Get()));
        lock.Lock();
        EXPECT_FALSE(OtherThreadCanEnter(cs.Get()));
    }
    EXPECT_TRUE(OtherThreadCanEnter(cs.Get()));
}

TEST(SectionLock, TwoLockObjectsInOneThreadEachEnterOnce)
{
    CCriticalSection cs;
    {
        CSectionLock outer(cs.Get());
        {
            CSectionLock inner(cs.Get());  // re-entrant for the holding thread
            EXPECT_TRUE(inner.IsLocked());
        }
        EXPECT_FALSE(OtherThreadCanEnter(cs.Get()));
    }
    EXPECT_TRUE(OtherThreadCanEnter(cs.Get()));
}

TEST(SectionLock, ExceptionLeavingTheBlockReleasesTheSection)
{
    CCriticalSection cs;
    try {
        CSectionLock lock(cs.Get());
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(OtherThreadCanEnter(cs.Get()));
}

}  // namespace
