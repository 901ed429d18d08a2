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

namespace {
const char FallbackFolder[] = "Morvik";

// Whether the folder of `path` refuses to take the log: the log there takes no line and no
// new file can be made beside it. Only a refusal counts (access denied, write-protected
// media); a folder that does not exist, or a log held open by another program, does not.
bool FolderRefusesLog(const char* path)
{
    CHandle log(::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (log)
        return false;
    // A file of its own to try with, gone when closed: the log itself may be written by
    // another process at this moment.
    char probe[1100];
    std::snprintf(probe, sizeof probe, "%s.%lu.probe", path, static_cast<unsigned long>(::GetCurrentProcessId()));
    CHandle file(::CreateFileA(probe, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file)
        return false;
    DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

// %LOCALAPPDATA%\Morvik, the user's own folder; "" when the process has no such variable
// (no user profile): the log then stays where it was.
std::string FallbackFolderPath()
{
    char base[MAX_PATH] = {};
    DWORD n = ::GetEnvironmentVariableA("LOCALAPPDATA", base, sizeof base);
    if (n == 0 || n >= sizeof base)
        return std::string();
    return std::string(base, n) + "\\" + FallbackFolder;
}
}  // namespace

std::string LogPathFor(const char* name, bool* fallback)
{
    char path[1024];
    BuildModulePath(path, sizeof path, name);
    std::string folder;
    const char* slash = std::strrchr(path, '\\');
    if (FolderRefusesLog(path))
        folder = FallbackFolderPath();
    if (fallback)
        *fallback = !folder.empty();
    if (folder.empty())
        return path;
    return folder + "\\" + (slash ? slash + 1 : path);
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
    bool fallback = false;
    std::string path = LogPathFor(name, &fallback);
    std::snprintf(m_path, sizeof m_path, "%s", path.c_str());
    m_fallback = fallback;
    return true;
}

bool CLogFile::SetPath(const char* fullPath, uint32_t limitKiB)
{
    CSectionLock lock(m_lock.Get());
    m_limit = LimitBytes(limitKiB);
    std::snprintf(m_path, sizeof m_path, "%s", fullPath);
    m_fallback = false;
    return true;
}

bool CLogFile::WriteLine(const char* text)
{
    CSectionLock lock(m_lock.Get());
    return WriteLocked(text, true);
}

bool CLogFile::WriteLocked(const char* text, bool mayRotate)
{
    if (m_fallback) {
        // Made when needed; an existing folder is no error worth a word.
        char folder[sizeof m_path];
        std::snprintf(folder, sizeof folder, "%s", m_path);
        if (char* slash = std::strrchr(folder, '\\')) {
            *slash = '\0';
            ::CreateDirectoryA(folder, nullptr);
        }
    }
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
