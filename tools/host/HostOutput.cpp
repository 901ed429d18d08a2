/*
 * Writes the host's output to standard output, one line per call, in either a person's form or the
 * machine form "KIND ms pid fields". It also supplies the encodings for machine fields and small
 * text helpers. Line serialises callers through a critical section and ends every line with CR LF.
 * Machine lines go to the handle as bytes. Human text goes through WriteConsoleW on a real
 * console, or is converted to a code page when the output is redirected.
 */
#include "tools/host/HostOutput.h"
#include <cstdio>
#include "runtime/SectionLock.h"

CHostOutput::CHostOutput(bool machine, bool utf8, bool verbose)
    : m_machine(machine), m_utf8(utf8), m_verbose(verbose), m_start(::GetTickCount64()),
      m_pid(::GetCurrentProcessId()), m_out(::GetStdHandle(STD_OUTPUT_HANDLE))
{
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file, so m_console is true only when stdout is a
    // console.
    m_console = ::GetConsoleMode(m_out, &mode) != FALSE;
}

ULONGLONG CHostOutput::Elapsed() const
{
    return ::GetTickCount64() - m_start;
}

ULONGLONG CHostOutput::EpochMs()
{
    // FILETIME counts 100 ns units since 1601; the Unix epoch is 11644473600 s later.
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // Dividing by 10000 turns 100 ns units into milliseconds, and 11644473600000 is the epoch gap
    // of 11644473600 s expressed in ms.
    return ticks.QuadPart / 10000 - 11644473600000ULL;
}

void CHostOutput::Line(const char* kind, ULONGLONG ms, const std::vector<std::string>& fields,
                       const std::wstring& human)
{
    // The lock spans building and writing the whole line, so lines from two threads never
    // interleave.
    CSectionLock lock(m_lock.Get());
    if (!m_machine) {
        WriteHuman(human + L"\r\n");
        return;
    }
    // For example, kind "READY" at 1234 ms in process 42 gives "READY 1234 42" with no trailing
    // fields.
    std::string line = std::string(kind) + ' ' + std::to_string(ms) + ' ' + std::to_string(m_pid);
    for (const std::string& f : fields)
        line += ' ' + f;
    Write(line + "\r\n");
}

void CHostOutput::Verbose(const char* kind, const std::vector<std::string>& fields,
                          const std::wstring& human)
{
    // The time stamp is taken at the call, and only after the verbose check.
    if (m_verbose)
        Line(kind, Elapsed(), fields, human);
}

void CHostOutput::Write(const std::string& bytes)
{
    // Straight to the handle, unbuffered: a test reading the pipe sees each line at once.
    DWORD written = 0;
    ::WriteFile(m_out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void CHostOutput::WriteHuman(const std::wstring& text)
{
    if (m_console && !m_utf8) {
        // A real console shows any character this way, whatever its code page.
        DWORD written = 0;
        ::WriteConsoleW(m_out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // Redirected: the bytes a reader of that output expects. Wine hands stdout to a Unix pipe,
    // where only --utf8 reads right.
    UINT codePage = m_utf8 ? CP_UTF8 : ::GetConsoleOutputCP();
    // GetConsoleOutputCP returns 0 when the process has no console, and the ANSI code page is used
    // then.
    if (codePage == 0)
        codePage = ::GetACP();
    int size = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
    // A size of 0, whether from empty text or a failed conversion, writes nothing.
    std::string bytes(size > 0 ? size : 0, '\0');
    if (size > 0)
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &bytes[0],
                              size, nullptr, nullptr);
    Write(bytes);
}

std::string CHostOutput::Hex(const wchar_t* text, size_t length)
{
    if (length == 0)
        return "-";
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(length * 4);
    for (size_t i = 0; i < length; ++i) {
        // Casting to unsigned short first prevents sign extension, so L'A' (0x41) becomes "0041"
        // and 0xD800 becomes "D800".
        unsigned unit = static_cast<unsigned short>(text[i]);
        for (int shift = 12; shift >= 0; shift -= 4)
            hex += digits[(unit >> shift) & 0xF];
    }
    return hex;
}

std::string CHostOutput::HResult(HRESULT hr)
{
    char text[16];
    // E_FAIL, for example, prints as 0x80004005.
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

std::wstring FromBstr(BSTR s)
{
    // The length comes from SysStringLen, so embedded NULs are kept rather than cutting the text
    // short.
    return s ? std::wstring(s, ::SysStringLen(s)) : std::wstring();
}

std::wstring Shorten(const std::wstring& text, size_t max)
{
    if (text.size() <= max)
        return text;
    // A 100-character text with max 60 becomes its first 60 characters followed by "... (100
    // characters)".
    return text.substr(0, max) + L"... (" + std::to_wstring(text.size()) + L" characters)";
}
