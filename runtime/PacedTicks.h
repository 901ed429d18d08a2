#pragma once
#include <windows.h>
#include <algorithm>

// Paced delivery's rhythm without a wake-up per period: a worker hands on a piece only on a
// tick, every period counted from the last piece it handed on (from its start before the
// first), and at most one per tick; between pieces it sleeps until its input comes. A piece
// that comes while the worker is idle waits for the next tick, as it did when the worker woke
// every period to look for one. Pure: the caller passes the time.
class CPacedTicks {
public:
    CPacedTicks(DWORD periodMs, ULONGLONG start) : m_period(std::max<DWORD>(periodMs, 1)), m_anchor(start) {}

    // Milliseconds from `now` until the waiting piece may go (0: now). The first call for a
    // piece fixes its tick: the first at or after `now`, one period after the last piece at
    // the earliest.
    DWORD WaitMs(ULONGLONG now)
    {
        if (!m_fixed) {
            const ULONGLONG from = std::max(now, m_anchor + m_period);
            m_due = m_anchor + (from - m_anchor + m_period - 1) / m_period * m_period;
            m_fixed = true;
        }
        return m_due > now ? static_cast<DWORD>(m_due - now) : 0;
    }
    // The piece went at `now`: the ticks count from here.
    void Took(ULONGLONG now)
    {
        m_anchor = now;
        m_fixed = false;
    }
    // There was no piece after all: the next one fixes its own tick when it comes.
    void Forget() { m_fixed = false; }

private:
    ULONGLONG m_period;
    ULONGLONG m_anchor;  // when the last piece went (the start before the first)
    ULONGLONG m_due = 0;
    bool m_fixed = false;
};
