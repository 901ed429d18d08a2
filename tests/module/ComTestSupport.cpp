/*
 * Finds the built DLL through an environment variable, copies it to fixed paths under C:, and runs
 * child processes such as regsvr32 with a timeout. CopyBuiltDll creates each missing directory
 * level before copying over any existing file. Regsvr32 quotes both paths into one command line
 * for RunProcess, which reports the exit code or ~0u.
 */
#include "tests/module/ComTestSupport.h"
#include <vector>

namespace {
std::wstring Environment(const wchar_t* name)
{
    wchar_t value[1024];
    DWORD length = ::GetEnvironmentVariableW(name, value, 1024);
    // Zero means the variable is missing, and 1024 or more is the size the value would need, so
    // both give an empty string.
    return length && length < 1024 ? std::wstring(value, length) : std::wstring();
}

bool MakeDirectories(const std::wstring& dir)
{
    // Starting at index 3 skips the drive root, so C:\a\b creates C:\a and then the full path;
    // each failure is ignored and only the final attribute check decides.
    for (size_t at = dir.find(L'\\', 3); at != std::wstring::npos; at = dir.find(L'\\', at + 1))
        ::CreateDirectoryW(dir.substr(0, at).c_str(), nullptr);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return ::GetFileAttributesW(dir.c_str()) != INVALID_FILE_ATTRIBUTES;
}
}

std::wstring BuiltDllPath()
{
    return Environment(L"MORVIK_BINARY_DIR") + L"\\module\\Morvik.dll";
}

std::wstring StableDllPath()
{
    return L"C:\\MorvikTests\\module_com\\Morvik.dll";
}

std::wstring QuotedDllPath()
{
    return L"C:\\MorvikTests\\module_com\\it's here\\Morvik.dll";
}

bool CopyBuiltDll(const std::wstring& path)
{
    std::wstring dir = path.substr(0, path.find_last_of(L'\\'));
    return MakeDirectories(dir) && ::CopyFileW(BuiltDllPath().c_str(), path.c_str(), FALSE);
}

DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs)
{
    // CreateProcessW may write into its command line, so it gets a writable, null-terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return ~0u;
    DWORD code = ~0u;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(process.hProcess, &code);
    else
        ::TerminateProcess(process.hProcess, ~0u);  // our own child, stuck
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

std::wstring SystemProgram(const wchar_t* name)
{
    wchar_t dir[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir, length) + L"\\" + name;
}

DWORD Regsvr32(const std::wstring& dll, bool unregister)
{
    // Quoting keeps paths with spaces or an apostrophe, such as QuotedDllPath, as one argument.
    return RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s " + (unregister ? L"/u " : L"") +
                      L"\"" + dll + L"\"");
}
