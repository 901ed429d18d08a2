#pragma once
// What the device test tells an administrator, as pure functions of what it found: the
// reason the add-in could not be created, the summary of the settings, a barcode made
// readable. No I/O here; HostMain gathers the facts.
#include <windows.h>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>
#include "portserver/SerialEntries.h"
#include "runtime/Settings.h"

// U+001D (the GS1 field separator) as "<GS>", any other control character as "<XX>" (hex):
// a barcode's text shown on one line, its separators visible.
std::wstring ShowControls(const std::wstring& text);
// Bytes as two hex digits each, separated by spaces ("41 1D 42").
std::string HexBytes(const std::string& bytes);

// Where the class stands in the registry, seen from this process.
struct CRegistrationFacts {
    const char* step = "";          // the call that failed
    HRESULT hr = S_OK;
    bool process64 = false;         // this program is 64-bit
    bool os64 = false;              // Windows is 64-bit (a 32-bit program runs under WOW64)
    std::wstring ownServer;         // InprocServer32 in this program's registry view, "" when none
    bool ownServerExists = false;   // that file exists
    std::wstring otherServer;       // the same in the other view (64-bit Windows only)
    std::wstring systemRoot = L"C:\\Windows";
    std::wstring dllBeside;         // Morvik.dll beside this program, "" when none
};

// The lines that explain a failed CLSIDFromProgID / CoCreateInstance, in words.
std::vector<std::wstring> ExplainCreateFailure(const CRegistrationFacts& facts);

// The regsvr32 that registers a DLL of this program's bitness.
std::wstring Regsvr32For(const CRegistrationFacts& facts);

// The lines that explain a failed Init, with what the add-in reported to the host.
std::vector<std::wstring> ExplainInitFailure(HRESULT hr, const std::vector<std::wstring>& reported);

struct CSettingsFacts {
    std::wstring path;      // full path of the Morvik.cfg in effect
    bool found = false;
    bool installation = false;  // the installation's file: none beside this program
    CKestoSettings kesto;
    std::vector<SerialEntry> serialEntries;
};

std::vector<std::wstring> SummaryLines(const CSettingsFacts& facts);

// Cuts appended file bytes into whole lines (CR LF or LF); a line still being written waits
// for its end. Lines longer than `maxLine` are handed over in pieces so memory stays bounded.
class CLineSplitter {
public:
    explicit CLineSplitter(size_t maxLine = 4096) : m_maxLine(maxLine) {}
    std::vector<std::string> Feed(const char* bytes, size_t count);
    void Reset() { m_pending.clear(); }

private:
    size_t m_maxLine;
    std::string m_pending;
};
