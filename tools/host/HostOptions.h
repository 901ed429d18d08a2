#pragma once
// The stand-in host's command line.
#include <windows.h>
#include <string>
#include <vector>

struct CHostOptions {
    long events = 0;          // stop after this many events (0: no limit)
    long seconds = 0;         // stop after this many seconds (0: no limit)
    bool noContinue = false;  // never acknowledge an event
    long continueDelayMs = 0; // how long "handling" an event takes before Continue
    std::vector<std::wstring> knownNames;  // names the connection's IDispatch knows
    unsigned omitted = 0;     // CHostConnection::Interface bits withheld
    bool machine = false;
    bool utf8 = false;
    bool verbose = false;
    bool hex = false;         // also print each barcode's bytes in hex
    bool quiet = false;       // no settings summary, no log lines
    bool ports = false;       // list the serial ports Windows knows, then end
    bool help = false;
};

// Exit codes, as --help lists them.
enum HostExit : int {
    ExitOk = 0,
    ExitUsage = 1,
    ExitComFailed = 2,
    ExitNotCreated = 3,
    ExitInitFailed = 4,
    ExitMisbehaved = 5,
};

// False with a reason for a command line that cannot be used.
bool ParseHostOptions(int argc, wchar_t** argv, CHostOptions& options, std::wstring& error);

extern const char g_hostUsage[];
