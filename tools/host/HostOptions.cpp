#include "tools/host/HostOptions.h"
#include <cerrno>
#include <cwchar>
#include "tools/host/HostConnection.h"

// Narrow text with CR LF line ends throughout. The TEXT encoding it describes is what
// CHostOutput::Hex produces, so "AB" becomes 00410042 and an empty text becomes "-".
const char g_hostUsage[] =
    "morvikhost: stands in for the business-application host and shows the barcodes that\r\n"
    "Morvik.dll (AddIn.MorvikAddIn) raises. Settings: Morvik.cfg beside this program.\r\n"
    "\r\n"
    "usage: morvikhost [options]\r\n"
    "  --events N          stop after N events were handled\r\n"
    "  --seconds T         stop after T seconds\r\n"
    "                      (without either, runs until Ctrl+C)\r\n"
    "  --no-continue       never acknowledge an event: only the first one arrives\r\n"
    "  --continue-delay MS acknowledge each event MS milliseconds after it arrived\r\n"
    "  --know-catalogs     the connection knows the name \"Catalogs\" (the add-in then shows\r\n"
    "                      a message box in Init, which must be closed)\r\n"
    "  --know NAME         the connection knows NAME (repeatable)\r\n"
    "  --omit WHAT         withhold statusline, asyncevent or errorlog (repeatable)\r\n"
    "  --machine           print machine-readable lines (below)\r\n"
    "  --utf8              print text as UTF-8 (for a redirected output read as UTF-8)\r\n"
    "  --verbose           also show every call the add-in makes on the connection\r\n"
    "  --hex               also print each barcode's bytes in hex (a GS shows as 1D)\r\n"
    "  --quiet             no settings summary at the start, no lines from Morvik.log\r\n"
    "  --ports             list the serial ports Windows knows (COM name, present or not,\r\n"
    "                      friendly name, device instance id, a SerialPortSettings line to\r\n"
    "                      copy into Morvik.cfg), then end\r\n"
    "  --help              this text\r\n"
    "\r\n"
    "Machine-readable lines: KIND MS PID FIELDS..., single spaces, CR LF. MS is milliseconds\r\n"
    "since the start, PID this process. A TEXT field is the text's UTF-16 code units as 4\r\n"
    "hex digits each (\"AB\" is 00410042), \"-\" when empty. HR is 0x%08X.\r\n"
    "  SUMMARY MS PID TEXT                one line of the settings summary at the start\r\n"
    "  LOG MS PID TEXT                    a line the add-in wrote to Morvik.log meanwhile\r\n"
    "  EXPLAIN MS PID TEXT                after a FAIL: what it means and what to do\r\n"
    "  READY MS PID                       Init succeeded\r\n"
    "  PORT MS PID COM PRESENT FRIENDLY INSTANCE SETTINGS\r\n"
    "                                     with --ports, one serial port (TEXTs; PRESENT\r\n"
    "                                     1 or 0)\r\n"
    "  INFO MS PID VT VALUE               element 0 of GetInfo (VALUE decimal, or -)\r\n"
    "  EVENT MS PID SOURCE MESSAGE DATA EPOCHMS\r\n"
    "                                     one external event (three TEXTs); MS is when\r\n"
    "                                     the add-in raised it, EPOCHMS the same moment in\r\n"
    "                                     wall-clock ms since 1970-01-01 UTC\r\n"
    "  ADDERROR MS PID WCODE SCODE SOURCE DESCRIPTION PROPERTY\r\n"
    "                                     IErrorLog::AddError (TEXTs; PROPERTY ~ when NULL)\r\n"
    "  FAIL MS PID STEP HR                a call failed (STEP: CoInitialize,\r\n"
    "                                     CLSIDFromProgID, CoCreateInstance, QueryInterface,\r\n"
    "                                     Init, GetInfo, Continue, Done)\r\n"
    "  DONE MS PID DURATION HR REASON     Done returned after DURATION ms; REASON is\r\n"
    "                                     events, seconds or ctrl\r\n"
    "  REFS MS PID N                      references to the connection the add-in still\r\n"
    "                                     holds after it was released (0 expected)\r\n"
    "  with --verbose also:\r\n"
    "  CONTINUE MS PID HR                 Continue was invoked\r\n"
    "  CALL MS PID QueryInterface NAME 1|0\r\n"
    "  CALL MS PID GetIDsOfNames TEXT DISPID         (DISPID -1: unknown)\r\n"
    "  CALL MS PID Invoke DISPID FLAGS N VT:TEXT...  (each argument, - when not text)\r\n"
    "  CALL MS PID SetStatusLine TEXT | ResetStatusLine | SetEventBufferDepth N | CleanBuffer\r\n"
    "\r\n"
    "Exit codes: 0 success, 1 bad command line, 2 COM failed to start, 3 the add-in could\r\n"
    "not be created (not registered?), 4 Init failed, 5 a later call failed or the add-in\r\n"
    "kept references to the connection.\r\n";

namespace {

// Accepts only a whole decimal number of at least min, and leaves value untouched on any failure.
// For example, "5" with min 1 gives 5, "5x" fails because end stops at 'x', and "0" fails for
// --events (min 1) but passes for --continue-delay (min 0).
bool ParseNumber(const wchar_t* text, long min, long& value)
{
    // A null text is what an option gets when it is the last argument and has no value after it.
    if (!text || !*text)
        return false;
    wchar_t* end = nullptr;
    // wcstol sets errno only on overflow, so a stale errno left from earlier would reject a good
    // number. An out-of-range value sets ERANGE and is refused.
    errno = 0;
    long n = std::wcstol(text, &end, 10);
    // A non-empty tail means trailing junk. A negative result such as "-3" passes wcstol but fails
    // the minimum check.
    if (*end || errno || n < min)
        return false;
    value = n;
    return true;
}

// Links one name accepted by --omit to the CHostConnection bit that it ORs into
// CHostOptions::omitted.
struct COmission {
    const wchar_t* name;
    unsigned bit;
};

const COmission g_omissions[] = {
    {L"statusline", CHostConnection::StatusLine},
    {L"asyncevent", CHostConnection::AsyncEvent},
    {L"errorlog", CHostConnection::ErrorLog},
};

}  // namespace

// Returns true with every argument consumed, or false at the first bad one with a message in
// error.
bool ParseHostOptions(int argc, wchar_t** argv, CHostOptions& options, std::wstring& error)
{
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i];
        // The next argument is peeked before it is known whether the option takes a value. It is
        // null when arg is the last one.
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Only the flag branch clears takesValue, so the loop skips the next argument for exactly
        // the five value-taking options.
        bool takesValue = true;
        bool ok = true;
        if (arg == L"--events")
            ok = ParseNumber(value, 1, options.events);
        else if (arg == L"--seconds")
            ok = ParseNumber(value, 1, options.seconds);
        else if (arg == L"--continue-delay")
            ok = ParseNumber(value, 0, options.continueDelayMs);
        else if (arg == L"--know") {
            // An empty NAME is refused. Repeating --know appends again, so a name can appear more
            // than once in knownNames.
            ok = value && *value;
            if (ok)
                options.knownNames.push_back(value);
        } else if (arg == L"--omit") {
            // ok starts false so that a name matching no table entry is an error.
            // CompareStringOrdinal with TRUE ignores case, so "StatusLine" sets the statusline
            // bit, and repeating a name only ORs the same bit again.
            ok = false;
            for (const COmission& o : g_omissions)
                if (value && ::CompareStringOrdinal(value, -1, o.name, -1, TRUE) == CSTR_EQUAL) {
                    options.omitted |= o.bit;
                    ok = true;
                }
        } else {
            // Every branch below is a flag that takes no value.
            takesValue = false;
            if (arg == L"--no-continue")
                options.noContinue = true;
            else if (arg == L"--know-catalogs")
                options.knownNames.push_back(L"Catalogs");
            else if (arg == L"--machine")
                options.machine = true;
            else if (arg == L"--utf8")
                options.utf8 = true;
            else if (arg == L"--verbose")
                options.verbose = true;
            else if (arg == L"--hex")
                options.hex = true;
            else if (arg == L"--quiet")
                options.quiet = true;
            else if (arg == L"--ports")
                options.ports = true;
            else if (arg == L"--help" || arg == L"-h" || arg == L"/?")
                options.help = true;
            else {
                // Anything not listed, including a bare positional argument, ends parsing here.
                error = L"unknown option " + arg;
                return false;
            }
        }
        if (!ok) {
            // Reached for a missing value, an empty --know, an --omit name not in the table, or a
            // number that ParseNumber refused.
            error = L"option " + arg + L" needs a valid value";
            return false;
        }
        // Skips the argument that was consumed as this option's value.
        if (takesValue)
            ++i;
    }
    // An empty command line leaves every field at its default, so events and seconds stay 0.
    return true;
}
