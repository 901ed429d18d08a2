/*
 * Runs a watcher thread from construction until Stop. It polls this process's windows, posts OK to
 * each visible dialog box and records each new box's text, caption and finding time.
 */
#include "tests/addin_binding/MessageBoxCloser.h"

// m_thread is declared last, so the thread starts only after every member it reads exists.
CMessageBoxCloser::CMessageBoxCloser(const std::atomic<bool>& callReturned)
    : m_callReturned(callReturned),
      m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_started(::GetTickCount()),
      m_thread([this] { Watch(); })
{
}

CMessageBoxCloser::~CMessageBoxCloser()
{
    // The thread is joined before m_stop closes, so the watcher never waits on a closed handle.
    Stop();
    ::CloseHandle(m_stop);
}

void CMessageBoxCloser::Stop()
{
    ::SetEvent(m_stop);
    // The event is manual-reset and stays set, so a second Stop returns at once.
    if (m_thread.joinable())
        m_thread.join();
}

// Polls every 20 ms: there is no notification for a window of another thread appearing.
void CMessageBoxCloser::Watch()
{
    while (::WaitForSingleObject(m_stop, 20) == WAIT_TIMEOUT)
        ::EnumWindows(&CMessageBoxCloser::Visit, reinterpret_cast<LPARAM>(this));
}

BOOL CALLBACK CMessageBoxCloser::Visit(HWND window, LPARAM param)
{
    auto* self = reinterpret_cast<CMessageBoxCloser*>(param);
    wchar_t className[64] = {};
    ::GetClassNameW(window, className, 64);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != ::GetCurrentProcessId() || wcscmp(className, L"#32770") != 0 || !::IsWindowVisible(window))
        return TRUE;
    // A box still open at the next poll gets OK again but is counted once.
    if (self->m_closed.insert(window).second) {
        if (self->m_callReturned.load())
            ++self->m_closedAfterReturn;
        self->m_findMs = ::GetTickCount() - self->m_started;
        wchar_t text[256] = {};
        ::GetDlgItemTextW(window, 0xFFFF, text, 256);  // the box's static text control
        self->m_text = text;
        ::GetWindowTextW(window, text, 256);
        self->m_caption = text;
    }
    // WM_CLOSE would answer IDCANCEL; the box has only OK.
    ::PostMessageW(window, WM_COMMAND, IDOK, 0);
    return TRUE;
}
