#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include "runtime/Handle.h"

// Formats "dd/mm/yyyy hh:mm:ss text\r\n" into `out`, cut to size - 1 characters.
// Returns the length written.
size_t FormatLogLine(char* out, size_t size, const SYSTEMTIME& time, const char* text);

// The text log beside the host's executable; one line per call, rotated to "<path>.bak".
class CLogFile {
public:
    static constexpr uint32_t DefaultLimitKiB = 64;

    CLogFile(const char* name, uint32_t limitKiB);
    virtual ~CLogFile();

    bool SetFile(const char* name, uint32_t limitKiB);
    // Points the log at an explicit full path (tests and tools; the system uses SetFile).
    bool SetPath(const char* fullPath, uint32_t limitKiB);
    bool WriteLine(const char* text);

    const char* GetPath() const { return m_path; }
    uint32_t GetLimit() const { return m_limit; }

private:
    bool WriteLocked(const char* text, bool mayRotate);
    static uint32_t LimitBytes(uint32_t limitKiB);

    char m_path[1024];
    char m_line[2048];
    uint32_t m_limit;
    CCriticalSection m_lock;
};

// The process-wide log: "Morvik.log" beside the program, with the default limit, from load on.
CLogFile& ProcessLog();
