#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include "runtime/Handle.h"

// Formats "dd/mm/yyyy hh:mm:ss text\r\n" into `out`, cut to size - 1 characters.
// Returns the length written.
size_t FormatLogLine(char* out, size_t size, const SYSTEMTIME& time, const char* text);

// Where the log of this name goes: beside the program, as always, unless the program's folder
// refuses new files (a standard user under Program Files); then %LOCALAPPDATA%\Morvik\<name>,
// so that the lines are not all lost. `fallback` tells which.
std::string LogPathFor(const char* name, bool* fallback = nullptr);

// The text log; one line per call, rotated to "<path>.bak".
class CLogFile {
public:
    static constexpr uint32_t DefaultLimitKiB = 64;

    CLogFile(const char* name, uint32_t limitKiB);
    virtual ~CLogFile();

    // The path by LogPathFor.
    bool SetFile(const char* name, uint32_t limitKiB);
    // Points the log at an explicit full path (tests and tools; the system uses SetFile).
    bool SetPath(const char* fullPath, uint32_t limitKiB);
    bool WriteLine(const char* text);

    const char* GetPath() const { return m_path; }
    uint32_t GetLimit() const { return m_limit; }
    bool UsesFallback() const { return m_fallback; }

private:
    bool WriteLocked(const char* text, bool mayRotate);
    static uint32_t LimitBytes(uint32_t limitKiB);

    char m_path[1024];
    char m_line[2048];
    uint32_t m_limit;
    // The fallback's folder is made when the first line is written.
    bool m_fallback = false;
    CCriticalSection m_lock;
};

// The process-wide log: "Morvik.log" (by LogPathFor), with the default limit, from load on.
CLogFile& ProcessLog();
