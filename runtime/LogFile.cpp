#include "runtime/LogFile.h"
#include "runtime/ModulePath.h"
#include "runtime/SectionLock.h"
#include <cstdio>
#include <cstring>

size_t FormatLogLine(char* out, size_t size, const SYSTEMTIME& t, const char* text)
{
    if (size == 0)
        return 0;
    int n = std::snprintf(out, size, "%.2d/%.2d/%.4d %.2d:%.2d:%.2d %s\r\n", t.wDay, t.wMonth, t.wYear,
                          t.wHour, t.wMinute, t.wSecond, text);
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

CLogFile::CLogFile(const char* name, uint32_t limitKiB)
{
    SetFile(name, limitKiB);
}

CLogFile::~CLogFile() = default;

uint32_t CLogFile::LimitBytes(uint32_t limitKiB)
{
    return (limitKiB ? limitKiB : DefaultLimitKiB) * 1024;
}

bool CLogFile::SetFile(const char* name, uint32_t limitKiB)
{
    CSectionLock lock(m_lock.Get());
    m_limit = LimitBytes(limitKiB);
    BuildModulePath(m_path, sizeof m_path, name);
    return true;
}

bool CLogFile::SetPath(const char* fullPath, uint32_t limitKiB)
{
    CSectionLock lock(m_lock.Get());
    m_limit = LimitBytes(limitKiB);
    std::snprintf(m_path, sizeof m_path, "%s", fullPath);
    return true;
}

bool CLogFile::WriteLine(const char* text)
{
    CSectionLock lock(m_lock.Get());
    return WriteLocked(text, true);
}

bool CLogFile::WriteLocked(const char* text, bool mayRotate)
{
    FILE* f = std::fopen(m_path, "ab");
    if (!f)
        return false;
    std::fseek(f, 0, SEEK_END);
    long length = std::ftell(f);
    if (mayRotate && length >= 0 && static_cast<uint32_t>(length) >= m_limit) {
        std::fclose(f);
        std::snprintf(m_line, sizeof m_line, "%s.bak", m_path);
        ::DeleteFileA(m_line);
        // When the rename fails (the backup cannot be replaced, or another program holds the
        // log open) the length test would fail again for every line: append to the oversized
        // file instead of rotating in circles.
        ::MoveFileA(m_path, m_line);
        return WriteLocked(text, false);
    }
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    size_t n = FormatLogLine(m_line, sizeof m_line, now, text);
    size_t written = std::fwrite(m_line, 1, n, f);
    bool flushed = std::fflush(f) == 0;
    std::fclose(f);
    return written == n && flushed;
}

CLogFile& ProcessLog()
{
    // Named from the start: a port server made before any add-in object (a tool, a test)
    // writes to the same file as the add-in.
    static CLogFile log("Morvik.log", 0);
    return log;
}
