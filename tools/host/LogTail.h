#pragma once
// Follows a log file that another part of this process (the add-in) appends to: Poll hands
// over the whole lines written since the last call. The file is opened per poll and shared
// for writing, so the writer never meets a lock of ours; when it shrinks (the writer moved
// it to .bak and began afresh) the tail starts again from its beginning. Changed() is
// signalled when something in the log's folder has changed since the last Poll, so a waiting
// host looks only then; it is null when the folder cannot be watched (then poll on a period).
#include <windows.h>
#include <string>
#include <vector>
#include "tools/host/HostDiagnosis.h"

class CLogTail {
public:
    // Starts at the file's current end: what was written before this run is not shown.
    explicit CLogTail(std::wstring path);
    ~CLogTail();
    CLogTail(const CLogTail&) = delete;
    CLogTail& operator=(const CLogTail&) = delete;
    std::vector<std::string> Poll();
    const std::wstring& Path() const { return m_path; }
    HANDLE Changed() const { return m_changes; }

private:
    std::wstring m_path;
    HANDLE m_changes = nullptr;  // a change notification: closed by its own function, not CloseHandle
    ULONGLONG m_offset = 0;
    CLineSplitter m_splitter;
};
