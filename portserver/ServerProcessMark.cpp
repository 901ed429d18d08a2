/*
 * Records and reads which process serves a TCP port, using a named memory section that holds one
 * LONG process id. The constructor creates or reopens the section and writes the id into it.
 * ReadServerProcess opens the same name read-only and returns 0 when the section or its view
 * cannot be had.
 */
#include "portserver/ServerProcessMark.h"
#include <cstdio>

namespace {
void SectionName(int32_t port, char (&name)[64])
{
    std::snprintf(name, sizeof name, "Local\\Morvik.PortServer.%ld", static_cast<long>(port));
}
}

CServerProcessMark::CServerProcessMark(int32_t port, DWORD process)
{
    char name[64];
    SectionName(port, name);
    // An existing section (a client reading it, or the server before a takeover) is reused.
    m_section.Reset(::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name));
    // With no section nothing is written, and the object owns no handle.
    if (!m_section)
        return;
    if (void* view = ::MapViewOfFile(m_section.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG))) {
        ::InterlockedExchange(static_cast<volatile LONG*>(view), static_cast<LONG>(process));
        ::UnmapViewOfFile(view);
    }
}

DWORD ReadServerProcess(int32_t port)
{
    char name[64];
    SectionName(port, name);
    CHandle section(::OpenFileMappingA(FILE_MAP_READ, FALSE, name));
    if (!section)
        return 0;
    DWORD process = 0;
    if (const void* view = ::MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, sizeof(LONG))) {
        process = static_cast<DWORD>(*static_cast<const volatile LONG*>(view));
        ::UnmapViewOfFile(view);
    }
    return process;
}
