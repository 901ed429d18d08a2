/*
 * Builds the paths of files kept beside the host executable or an installed DLL. BuildModulePath
 * fetches the executable's path, and ApplyModulePathRule rewrites its last part. ThisDllPath and
 * InstallationFilePaths give the DLL-side candidates.
 */
#include "runtime/ModulePath.h"
#include <windows.h>
#include <cstring>

namespace {
// strncat that keeps the terminator inside the buffer.
void AppendBounded(char* buffer, size_t size, size_t at, const char* text)
{
    if (at >= size)
        return;
    // room keeps one byte for the terminator, so at == size - 1 copies nothing and only ends the
    // string.
    size_t room = size - at - 1;
    size_t n = std::strlen(text);
    if (n > room)
        n = room;
    std::memcpy(buffer + at, text, n);
    buffer[at + n] = '\0';
}
}

void ApplyModulePathRule(char* buffer, size_t size, const char* name)
{
    if (size == 0)
        return;
    // Forces a terminator so that the strrchr calls below stop inside the buffer, whatever it
    // held.
    buffer[size - 1] = '\0';
    if (name) {
        char* slash = std::strrchr(buffer, '\\');
        size_t at = slash ? static_cast<size_t>(slash - buffer) + 1 : std::strlen(buffer);
        AppendBounded(buffer, size, at, name);
    } else {
        // For example, C:\app\host.exe becomes C:\app\host.cfg; with no dot at all, .cfg is
        // appended.
        char* dot = std::strrchr(buffer, '.');
        size_t at = dot ? static_cast<size_t>(dot - buffer) : std::strlen(buffer);
        AppendBounded(buffer, size, at, ".cfg");
    }
}

void BuildModulePath(char* buffer, size_t size, const char* name)
{
    std::memset(buffer, 0, size);
    ::GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
    ApplyModulePathRule(buffer, size, name);
}

std::string ThisDllPath()
{
    HMODULE module = nullptr;
    // Looks up the module holding this function without taking a reference; if that module is the
    // executable itself, the result is empty.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&ThisDllPath), &module) ||
        module == ::GetModuleHandleA(nullptr))
        return std::string();
    char path[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameA(module, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

std::vector<std::string> InstallationFilePaths(const std::string& dllPath, const char* name)
{
    std::vector<std::string> paths;
    size_t slash = dllPath.rfind('\\');
    if (slash == std::string::npos || !name)
        return paths;
    std::string folder = dllPath.substr(0, slash);
    paths.push_back(folder + "\\" + name);
    size_t above = folder.rfind('\\');
    // "C:\Morvik.dll" has no folder above its own.
    if (above != std::string::npos)
        paths.push_back(folder.substr(0, above) + "\\" + name);
    return paths;
}
