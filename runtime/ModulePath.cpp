#include "runtime/ModulePath.h"
#include <windows.h>
#include <cstring>

namespace {
// strncat that keeps the terminator inside the buffer.
void AppendBounded(char* buffer, size_t size, size_t at, const char* text)
{
    if (at >= size)
        return;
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
    buffer[size - 1] = '\0';
    if (name) {
        char* slash = std::strrchr(buffer, '\\');
        size_t at = slash ? static_cast<size_t>(slash - buffer) + 1 : std::strlen(buffer);
        AppendBounded(buffer, size, at, name);
    } else {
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
