// scansim: plays a barcode scanner on a serial port. Under Wine it writes to the scanner's
// end of a pty pair linked as a COM port; on Windows to one end of a null-modem cable.
#include <windows.h>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>
#include "tools/scansim/ScanSimOptions.h"

namespace {

// Closes the port on scope exit. CreateFileA reports failure as INVALID_HANDLE_VALUE, so both that
// and null count as not open.
class CPortHandle {
public:
    explicit CPortHandle(HANDLE h) : m_h(h) {}
    ~CPortHandle()
    {
        if (IsOpen())
            ::CloseHandle(m_h);
    }
    CPortHandle(const CPortHandle&) = delete;
    CPortHandle& operator=(const CPortHandle&) = delete;
    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

// Keeps printable ASCII and hex-escapes everything else, including the backslash itself, so "A\\"
// plus CR prints as A\x5C\x0D with no ambiguity.
std::string Printable(const std::string& bytes)
{
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Space-separated hex, so "AB" plus CR becomes "41 42 0D".
std::string Hex(const std::string& bytes)
{
    std::string out;
    // Room for " XX" plus the NUL.
    char hex[4];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, out.empty() ? "%02X" : " %02X", c);
        out += hex;
    }
    return out;
}

}  // namespace

// Exit codes: 1 for bad arguments or hex input, 2 when the port cannot be opened or configured, 3
// when a write fails, and 0 otherwise.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    CScanSimOptions options;
    std::string error = ParseScanSimArgs(args, options);
    if (!error.empty()) {
        std::fprintf(stderr, "scansim: %s\n%s", error.c_str(), kScanSimUsage);
        return 1;
    }
    if (options.fromStdin) {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Drops the CR from CR LF input lines, so the CR does not end up inside a barcode.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            options.items.push_back(line);
        }
    }
    std::vector<std::string> writes;
    if (!BuildWrites(options, writes, error)) {
        std::fprintf(stderr, "scansim: %s\n", error.c_str());
        return 1;
    }

    // A share mode of 0 opens the port exclusively.
    CPortHandle port(::CreateFileA(options.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   0, nullptr));
    if (!port.IsOpen()) {
        std::fprintf(stderr, "scansim: cannot open %s (error %lu)\n", options.device.c_str(), ::GetLastError());
        return 2;
    }
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port.Get(), &dcb);
    if (!::BuildCommDCBA(options.mode.c_str(), &dcb) || !::SetCommState(port.Get(), &dcb)) {
        std::fprintf(stderr, "scansim: %s does not take the settings \"%s\" (error %lu)\n", options.device.c_str(),
                     options.mode.c_str(), ::GetLastError());
        return 2;
    }
    // A cable nobody reads must not hang the simulator.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    // The total write timeout is 20 ms per byte plus 5000 ms, so a 10-byte write gives up after
    // 5200 ms.
    timeouts.WriteTotalTimeoutMultiplier = 20;
    timeouts.WriteTotalTimeoutConstant = 5000;
    ::SetCommTimeouts(port.Get(), &timeouts);

    for (size_t i = 0; i < writes.size(); ++i) {
        // The pause comes only between writes, never before the first one.
        if (i > 0 && options.paceMs > 0)
            ::Sleep(options.paceMs);
        const std::string& bytes = writes[i];
        DWORD written = 0;
        // A write cut short by the timeout counts as a failure, just like an error.
        if (!::WriteFile(port.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size()) {
            std::fprintf(stderr, "scansim: write %u failed after %lu of %u bytes (error %lu)\n",
                         static_cast<unsigned>(i + 1), written, static_cast<unsigned>(bytes.size()), ::GetLastError());
            return 3;
        }
        std::printf("sent %u bytes: %s  \"%s\"\n", static_cast<unsigned>(bytes.size()), Hex(bytes).c_str(),
                    Printable(bytes).c_str());
        // Flushing makes a reader of piped stdout see each line as soon as its write is done.
        std::fflush(stdout);
    }
    return 0;
}
