#pragma once
// "Stops within": a stop, destruction or close must wake the wait it ends, not wait it out. A
// thread's stop gives up after CThread::StopTimeoutMs and then terminates: a stop that takes
// that long was waited out, whatever the load. Anything shorter passes, so a loaded machine
// that merely schedules late does not fail the test.
#include <gtest/gtest.h>
#include <chrono>
#include "runtime/Thread.h"

namespace addintest {

// Runs action; its milliseconds.
template <class Action>
long long TimedMs(Action&& action)
{
    auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// A check of the time a stop took (printed as a figure too).
inline ::testing::AssertionResult Prompt(const char* what, long long ms)
{
    std::printf("[ measured ] %s: %lld ms\n", what, ms);
    if (ms < static_cast<long long>(CThread::StopTimeoutMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " took " << ms << " ms: it waited out the "
                                         << CThread::StopTimeoutMs << " ms stop time-out";
}

}  // namespace addintest
