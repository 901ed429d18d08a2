/*
 * Turns facts that the device test gathered elsewhere into the lines it prints, with no I/O of its
 * own. ExplainCreateFailure chooses one of three registry cases (registered for this bitness but
 * not loadable, registered only for the other bitness, not registered) and ends each with a
 * regsvr32 command built from Regsvr32For and DllForCommand. ExplainInitFailure and SummaryLines
 * put Init's result and the settings into words. ShowControls and HexBytes make a barcode
 * readable. CLineSplitter keeps an unfinished line in m_pending from one Feed call to the next.
 */
#include "tools/host/HostDiagnosis.h"
#include <cstdio>

namespace {
const wchar_t g_progId[] = L"AddIn.MorvikAddIn";

std::wstring Widen(const std::string& text)
{
    // The texts here come from ASCII sources (call names) or settings read through the ANSI
    // code page.
    if (text.empty())
        return std::wstring();
    // The first call only measures the result; a failed conversion returns 0 and so yields an
    // empty string rather than a negative size.
    int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(n > 0 ? n : 0, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

std::wstring HResultText(HRESULT hr)
{
    wchar_t text[16];
    // Sixteen characters hold "0x", eight hex digits and the terminator, e.g. S_OK gives
    // "0x00000000".
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

const wchar_t* Bits(bool is64) { return is64 ? L"64-bit" : L"32-bit"; }

std::wstring DllForCommand(const CRegistrationFacts& f)
{
    // The command names the Morvik.dll found beside this program when there is one; otherwise it
    // uses this fixed path.
    return f.dllBeside.empty() ? L"C:\\path\\to\\Morvik.dll" : f.dllBeside;
}
}  // namespace

std::wstring ShowControls(const std::wstring& text)
{
    std::wstring shown;
    shown.reserve(text.size());
    for (wchar_t c : text) {
        // GS is tested before the general control range because it also lies below 0x20. For
        // example "A\x1DB\r" becomes "A<GS>B<0D>". Characters from 0x80 upward pass through
        // unchanged.
        if (c == 0x1D) {
            shown += L"<GS>";
        } else if (c < 0x20 || c == 0x7F) {
            wchar_t hex[8];
            std::swprintf(hex, 8, L"<%02X>", static_cast<unsigned>(c));
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string HexBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Iterating as unsigned char keeps bytes from 0x80 upward from becoming negative indexes, so
    // 0xC3 yields "C3".
    for (unsigned char b : bytes) {
        if (!hex.empty())
            hex += ' ';
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    return hex;
}

std::wstring Regsvr32For(const CRegistrationFacts& f)
{
    // On 32-bit Windows there is only one regsvr32, so the bare name is enough.
    if (!f.os64)
        return L"regsvr32";
    // On 64-bit Windows System32 holds the 64-bit programs and SysWOW64 the 32-bit ones.
    return f.systemRoot + (f.process64 ? L"\\System32\\regsvr32" : L"\\SysWOW64\\regsvr32");
}

std::vector<std::wstring> ExplainCreateFailure(const CRegistrationFacts& f)
{
    std::vector<std::wstring> lines;
    const std::wstring failed = L"(" + Widen(f.step) + L" failed: " + HResultText(f.hr) + L")";
    const std::wstring command = L"  " + Regsvr32For(f) + L" " + DllForCommand(f);

    // The case order matters: a server in this process's own view wins, and the other view is
    // consulted only when the own view is empty.
    if (!f.ownServer.empty()) {
        // Registered for this bitness, yet it would not load.
        lines.push_back(std::wstring(g_progId) + L" is registered as " + f.ownServer +
                        L", but it could not be loaded " + failed + L".");
        if (!f.ownServerExists)
            lines.push_back(L"That file does not exist: it was moved or deleted after it was registered.");
        else
            lines.push_back(std::wstring(L"Check that it is a ") + Bits(f.process64) +
                            L" Morvik.dll and that it is not damaged.");
        lines.push_back(L"Register the DLL again from where it now is, from an administrator's command prompt:");
        lines.push_back(command);
        return lines;
    }
    // Here the ProgID resolved, or the class exists, only in the other registry view, so the
    // advice is to switch bitness.
    if (!f.otherServer.empty()) {
        lines.push_back(std::wstring(g_progId) + L" is registered for " + Bits(!f.process64) +
                        L" programs only (" + f.otherServer + L"); this morvikhost.exe is " +
                        Bits(f.process64) + L" " + failed + L".");
        lines.push_back(std::wstring(L"Use the ") + Bits(!f.process64) +
                        L" morvikhost.exe, or register the " + Bits(f.process64) +
                        L" Morvik.dll too, from an administrator's command prompt:");
        lines.push_back(command);
        return lines;
    }
    lines.push_back(std::wstring(g_progId) + L" is not registered " + failed + L".");
    lines.push_back(L"Register Morvik.dll from an administrator's command prompt:");
    lines.push_back(command);
    // The extra hint is given only to a 32-bit process on 64-bit Windows, where running the
    // System32 regsvr32 would register in the wrong view.
    if (f.os64 && !f.process64)
        lines.push_back(L"A 32-bit Morvik.dll on 64-bit Windows is registered with the 32-bit regsvr32 in " +
                        f.systemRoot + L"\\SysWOW64; the one in System32 is the 64-bit one.");
    return lines;
}

std::vector<std::wstring> ExplainInitFailure(HRESULT hr, const std::vector<std::wstring>& reported)
{
    std::vector<std::wstring> lines;
    lines.push_back(L"The add-in refused to start: Init failed (" + HResultText(hr) + L").");
    // An empty list means AddError was never called during Init, so the only remaining pointer is
    // the log.
    if (reported.empty()) {
        lines.push_back(L"It reported nothing to the host; its log (Morvik.log beside this program) may say more.");
    } else {
        for (const std::wstring& text : reported)
            lines.push_back(L"The add-in reported: " + text);
    }
    return lines;
}

std::vector<std::wstring> SummaryLines(const CSettingsFacts& f)
{
    std::vector<std::wstring> lines;
    // A missing file takes precedence over the installation remark, so a file that was not found
    // is never labelled as the installation's.
    lines.push_back(L"Settings file: " + f.path +
                    (!f.found ? L" (not found: defaults in effect)"
                     : f.installation ? L" (the installation's: none beside this program)" : L""));
    lines.push_back(L"TCP port: " + std::to_wstring(f.kesto.port));
    if (f.serialEntries.empty()) {
        lines.push_back(L"Serial ports: none configured (only barcodes from a port server in another "
                        L"process can arrive)");
    } else {
        for (const auto& entry : f.serialEntries)
            lines.push_back(L"Serial port: " + Widen(entry.section) + L" -> " + Widen(entry.settings));
    }
    lines.push_back(L"Keys: ListenAddress=" + Widen(f.kesto.listenAddress) +
                    L" FastDelivery=" + (f.kesto.fastDelivery ? L"1" : L"0") +
                    L" KeepGroupSeparator=" + (f.kesto.keepGroupSeparator ? L"1" : L"0") +
                    L" ConnectionProbe=" + (f.kesto.connectionProbe ? L"1" : L"0") +
                    L" ReadAllPorts=" + (f.kesto.readAllPorts ? L"1" : L"0") +
                    L" SessionPorts=" + (f.kesto.sessionPorts ? L"1" : L"0") +
                    (f.kesto.encoding == BarcodeEncoding::Legacy
                         ? L"" : L" Encoding=" + Widen(Settings::EncodingName(f.kesto.encoding))));
    size_t start = 0;
    const std::string& problems = f.kesto.problems;
    // Splits problems on LF and skips empty pieces, so "a\n\nb\n" yields two warnings and a
    // trailing LF adds none.
    while (start < problems.size()) {
        size_t end = problems.find('\n', start);
        if (end == std::string::npos)
            end = problems.size();
        if (end > start)
            lines.push_back(L"Warning: " + Widen(problems.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> CLineSplitter::Feed(const char* bytes, size_t count)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        if (c == '\n') {
            // A CR is dropped only when it comes directly before the LF; a CR elsewhere stays in
            // the line.
            if (!m_pending.empty() && m_pending.back() == '\r')
                m_pending.pop_back();
            lines.push_back(std::move(m_pending));
            // The string is cleared after the move so that the next line starts empty whatever the
            // moved-from state is.
            m_pending.clear();
            continue;
        }
        m_pending += c;
        // With maxLine 4096, a 10000-byte run with no LF comes out as pieces of 4096 and 4096,
        // while the last 1808 bytes wait for their LF.
        if (m_pending.size() >= m_maxLine) {
            lines.push_back(std::move(m_pending));
            m_pending.clear();
        }
    }
    return lines;
}
