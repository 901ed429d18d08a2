#pragma once
// Watches this process for a message box ("#32770") while it lives and closes each one with OK,
// noting whether the call that showed it was still running at that moment.
#include <windows.h>
#include <atomic>
#include <set>
#include <string>
#include <thread>

class CMessageBoxCloser {
public:
    // `callReturned` is set by the test once the call that may show a box has returned.
    explicit CMessageBoxCloser(const std::atomic<bool>& callReturned);
    ~CMessageBoxCloser();
    CMessageBoxCloser(const CMessageBoxCloser&) = delete;
    CMessageBoxCloser& operator=(const CMessageBoxCloser&) = delete;

    // Read after Stop.
    void Stop();
    int Closed() const { return static_cast<int>(m_closed.size()); }
    bool AllClosedWhileCallRan() const { return m_closedAfterReturn == 0; }
    const std::wstring& Text() const { return m_text; }
    const std::wstring& Caption() const { return m_caption; }
    DWORD MillisecondsToFind() const { return m_findMs; }

private:
    void Watch();
    static BOOL CALLBACK Visit(HWND window, LPARAM self);

    const std::atomic<bool>& m_callReturned;
    HANDLE m_stop;
    DWORD m_started;
    std::set<HWND> m_closed;
    int m_closedAfterReturn = 0;
    std::wstring m_text;
    std::wstring m_caption;
    DWORD m_findMs = 0;
    std::thread m_thread;
};
