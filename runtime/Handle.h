#pragma once
// Small move-only owners for the kernel objects the system uses.
#include <windows.h>
#include <utility>

// A kernel handle. Win32 has two "no handle" values: file and device functions return
// INVALID_HANDLE_VALUE, the others NULL; both mean "nothing to close" here.
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h) {}
    CHandle(CHandle&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
    CHandle& operator=(CHandle&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.m_h, nullptr));
        return *this;
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    ~CHandle() { Reset(); }

    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return IsValid(); }
    HANDLE Release() { return std::exchange(m_h, nullptr); }
    void Reset(HANDLE h = nullptr)
    {
        if (IsValid())
            ::CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h = nullptr;
};

// An unnamed event, created by the constructor. Set/Unset change its signal; CHandle's Reset
// (which closes) is hidden, so a call meant to un-signal cannot close the event instead.
class CEvent : public CHandle {
public:
    CEvent(bool manualReset, bool initialState)
        : CHandle(::CreateEventA(nullptr, manualReset, initialState, nullptr)) {}
    void Set() const { ::SetEvent(Get()); }
    void Unset() const { ::ResetEvent(Get()); }
    bool IsSet() const { return ::WaitForSingleObject(Get(), 0) == WAIT_OBJECT_0; }
    void Reset(HANDLE = nullptr) = delete;
};

// A critical section embedded in its owner: initialised with it, deleted with it.
class CCriticalSection {
public:
    CCriticalSection() { ::InitializeCriticalSection(&m_cs); }
    ~CCriticalSection() { ::DeleteCriticalSection(&m_cs); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;
    CRITICAL_SECTION* Get() { return &m_cs; }

private:
    CRITICAL_SECTION m_cs;
};
