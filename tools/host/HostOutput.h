#pragma once
// What the stand-in host prints: one line per happening, either as text for a person or in
// the machine form "<KIND> <ms> <pid> <field>..." that the end-to-end tests read.
#include <windows.h>
#include <string>
#include <vector>
#include "runtime/Handle.h"

class CHostOutput {
public:
    CHostOutput(bool machine, bool utf8, bool verbose);
    CHostOutput(const CHostOutput&) = delete;
    CHostOutput& operator=(const CHostOutput&) = delete;

    bool IsMachine() const { return m_machine; }
    bool IsVerbose() const { return m_verbose; }
    // Milliseconds since the host started.
    ULONGLONG Elapsed() const;
    // Wall-clock milliseconds since 1970-01-01 UTC: comparable with the clock of another
    // process (a test that sent the barcode), unlike Elapsed.
    static ULONGLONG EpochMs();

    // One line: the machine form is built from kind, time and fields, the human form is the
    // given text. Safe from any thread.
    void Line(const char* kind, ULONGLONG ms, const std::vector<std::string>& fields,
              const std::wstring& human);
    // A line that only --verbose shows.
    void Verbose(const char* kind, const std::vector<std::string>& fields, const std::wstring& human);

    // Field encodings of the machine form.
    // A string as the hex digits of its UTF-16 code units (4 per unit, big-endian), "-" when
    // empty: any BSTR, with spaces, NULs or lone surrogates, stays one field.
    static std::string Hex(const wchar_t* text, size_t length);
    static std::string Hex(const std::wstring& text) { return Hex(text.data(), text.size()); }
    static std::string HResult(HRESULT hr);
    static std::string Number(long long n) { return std::to_string(n); }

private:
    void Write(const std::string& bytes);
    void WriteHuman(const std::wstring& text);

    bool m_machine;
    bool m_utf8;
    bool m_verbose;
    ULONGLONG m_start;
    DWORD m_pid;
    HANDLE m_out;  // not owned: the process's standard output
    bool m_console;
    CCriticalSection m_lock;
};

// A BSTR (which may be NULL) as a wide string, by its length.
std::wstring FromBstr(BSTR s);
// A text shortened for a person's line, with its length when cut.
std::wstring Shorten(const std::wstring& text, size_t max = 60);
