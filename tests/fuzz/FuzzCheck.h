#pragma once
// A broken invariant aborts the harness with what broke, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

// Each harness names what it checks, for the message.
extern const char FuzzSubject[];

[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "%s invariant broken: %s\n", FuzzSubject, what);
    std::abort();
}

inline void Check(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}
