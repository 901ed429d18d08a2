#pragma once
#include <windows.h>

// Scoped lock on a critical section owned by someone else. Lock and Unlock are idempotent for
// one lock object; the section itself is re-entrant for the thread that holds it.
class CSectionLock {
public:
    explicit CSectionLock(CRITICAL_SECTION* section) : m_section(section) { Lock(); }
    ~CSectionLock() { Unlock(); }
    CSectionLock(const CSectionLock&) = delete;
    CSectionLock& operator=(const CSectionLock&) = delete;

    void Lock()
    {
        if (!m_locked) {
            ::EnterCriticalSection(m_section);
            m_locked = true;
        }
    }
    void Unlock()
    {
        if (m_locked) {
            ::LeaveCriticalSection(m_section);
            m_locked = false;
        }
    }
    bool IsLocked() const { return m_locked; }

private:
    bool m_locked = false;
    CRITICAL_SECTION* m_section;
};
