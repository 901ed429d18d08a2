#pragma once
// Files beside the test executable: the settings and log files are looked up there.
#include <windows.h>
#include <string>

namespace testfiles {

inline std::string ExePath()
{
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, sizeof path);
    return path;
}

inline std::string ExeDir()
{
    std::string p = ExePath();
    return p.substr(0, p.rfind('\\'));
}

inline std::string BesideExe(const std::string& name) { return ExeDir() + "\\" + name; }

// Writes the bytes and gives the file a last-write time of its own: the profile functions
// cache a file until its time changes, and two writes within one clock tick would share one.
inline bool WriteBytes(const std::string& path, const std::string& bytes)
{
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    static ULONGLONG stamp = 0;
    if (stamp == 0) {
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        stamp = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 10000000ULL * 3600;
    }
    stamp += 10000000ULL;  // one second further each time
    FILETIME ft{static_cast<DWORD>(stamp), static_cast<DWORD>(stamp >> 32)};
    ok = ::SetFileTime(h, nullptr, nullptr, &ft) && ok;
    ::CloseHandle(h);
    return ok;
}

inline bool ReadBytes(const std::string& path, std::string& bytes)
{
    bytes.clear();
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char chunk[65536];
    DWORD n = 0;
    while (::ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0)
        bytes.append(chunk, n);
    ::CloseHandle(h);
    return true;
}

inline bool Exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace testfiles
