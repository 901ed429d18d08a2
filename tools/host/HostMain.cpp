// morvikhost: a console stand-in for the business-application host. It creates the add-in by
// its ProgID in a single-threaded apartment, binds it to a connection object of its own,
// prints every event the add-in raises and acknowledges each one through IDispatch by the
// name "Continue", as the host does. Also the device test for a scanner on Windows.
#include <windows.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <string>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"
#include "portserver/SerialDevices.h"
#include "portserver/SerialEntries.h"
#include "runtime/Handle.h"
#include "runtime/ConfigFile.h"
#include "runtime/LogFile.h"
#include "runtime/Settings.h"
#include "tools/host/HostConnection.h"
#include "tools/host/HostDiagnosis.h"
#include "tools/host/HostOptions.h"
#include "tools/host/HostOutput.h"
#include "tools/host/LogTail.h"

namespace {

const wchar_t g_progId[] = L"AddIn.MorvikAddIn";
// The class the ProgID names; asked for directly when the ProgID itself is missing, to tell
// "not registered" from "registered for the other bitness".
const wchar_t g_classKey[] = L"CLSID\\{50C03833-922D-494B-B0E0-7BBF735A4D09}\\InprocServer32";
// How often the add-in's log is looked at while the host waits, when its folder cannot be
// watched for changes.
constexpr DWORD LogPollMs = 250;

// Ctrl+C and friends arrive on a thread of their own; they only ask the main thread to stop.
CEvent g_stopRequested(true, false);
CEvent g_finished(true, false);

BOOL WINAPI OnConsoleControl(DWORD type)
{
    g_stopRequested.Set();
    // Closing the window ends the process once this returns: give Done its time first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(g_finished.Get(), 4000);
    return TRUE;
}

// CoInitialize for the scope; the add-in is registered for the Apartment model.
class CApartment {
public:
    CApartment() : m_result(::CoInitialize(nullptr)) {}
    ~CApartment()
    {
        if (SUCCEEDED(m_result))
            ::CoUninitialize();
    }
    CApartment(const CApartment&) = delete;
    CApartment& operator=(const CApartment&) = delete;
    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result;
};

// A SAFEARRAY destroyed with its owner.
class CSafeArray {
public:
    explicit CSafeArray(SAFEARRAY* a) : m_a(a) {}
    ~CSafeArray()
    {
        if (m_a)
            ::SafeArrayDestroy(m_a);
    }
    CSafeArray(const CSafeArray&) = delete;
    CSafeArray& operator=(const CSafeArray&) = delete;
    SAFEARRAY* Get() const { return m_a; }
    SAFEARRAY** Put() { return &m_a; }

private:
    SAFEARRAY* m_a;
};

std::wstring Widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

void Fail(CHostOutput& out, const char* step, HRESULT hr)
{
    out.Line("FAIL", out.Elapsed(), {step, CHostOutput::HResult(hr)},
             L"Error: " + Widen(step) + L" failed: " + Widen(CHostOutput::HResult(hr)));
}

// Several lines of one kind, each a TEXT field in the machine form.
void Lines(CHostOutput& out, const char* kind, const std::vector<std::wstring>& lines)
{
    for (const std::wstring& line : lines)
        out.Line(kind, out.Elapsed(), {CHostOutput::Hex(line)}, line);
}

std::wstring Directory(const std::wstring& path)
{
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring ProgramDirectory()
{
    wchar_t path[MAX_PATH] = {};
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return Directory(std::wstring(path, n < MAX_PATH ? n : 0));
}

std::wstring FromAnsi(const char* text)
{
    int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        ::MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    return wide;
}

std::string ToAnsi(const std::wstring& text, UINT codePage = CP_ACP)
{
    int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string bytes(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n,
                              nullptr, nullptr);
    return bytes;
}

// How the add-in in this process made text of the scanner's bytes (its Encoding), for --hex.
UINT g_barcodeCodePage = CP_ACP;

bool FileExists(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring ServerInView(REGSAM view);

// What the add-in will read: the same file, through the same reader, as it does in this
// process; its installation is that of the DLL the registration names.
CSettingsFacts ReadSettingsFacts()
{
    CConfigFile file("Morvik.cfg", ToAnsi(ServerInView(0)).c_str());
    CSettingsFacts facts;
    facts.path = FromAnsi(file.GetPath());
    facts.found = file.GetOrigin() != CConfigFile::Origin::NotFound;
    facts.installation = file.GetOrigin() == CConfigFile::Origin::Installation;
    facts.kesto = ReadKestoSettings(file);
    facts.serialEntries = ReadSerialEntriesFrom(file);
    return facts;
}

// The class's in-process server in one registry view, "" when it has none.
std::wstring ServerInView(REGSAM view)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, g_classKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return std::wstring();
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    LONG rc = ::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    return value;
}

CRegistrationFacts ReadRegistrationFacts(const char* step, HRESULT hr)
{
    CRegistrationFacts f;
    f.step = step;
    f.hr = hr;
    f.process64 = sizeof(void*) == 8;
    BOOL wow64 = FALSE;
    f.os64 = f.process64 || (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64);
    wchar_t root[MAX_PATH] = {};
    UINT n = ::GetSystemWindowsDirectoryW(root, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        f.systemRoot = root;
    f.ownServer = ServerInView(0);
    f.ownServerExists = !f.ownServer.empty() && FileExists(f.ownServer);
    if (f.os64)
        f.otherServer = ServerInView(f.process64 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
    std::wstring beside = ProgramDirectory() + L"Morvik.dll";
    if (FileExists(beside))
        f.dllBeside = beside;
    return f;
}

void ShowNewLogLines(CHostOutput& out, CLogTail* log)
{
    if (!log)
        return;
    for (const std::string& line : log->Poll()) {
        std::wstring text = FromAnsi(line.c_str());
        out.Line("LOG", out.Elapsed(), {CHostOutput::Hex(text)}, L"Log: " + text);
    }
}

void PrintEvent(CHostOutput& out, const CHostEvent& e, bool hex)
{
    std::wstring human = e.message == L"Barcode" && e.source == g_progId
                             ? L"Barcode: " + ShowControls(e.data)
                             : L"Event: " + e.source + L" / " + e.message + L": " + ShowControls(e.data);
    // The bytes as the serial line carried them: the add-in made the text from the ANSI code
    // page or UTF-8.
    if (hex && !out.IsMachine())
        human += L"\r\n  bytes: " + FromAnsi(HexBytes(ToAnsi(e.data, g_barcodeCodePage)).c_str());
    out.Line("EVENT", e.ms,
             {CHostOutput::Hex(e.source), CHostOutput::Hex(e.message), CHostOutput::Hex(e.data),
              CHostOutput::Number(static_cast<long long>(e.epochMs))},
             human);
}

// Element 0 of the array GetInfo fills, printed as the host would read it.
bool QueryInfo(CHostOutput& out, IInitDone* addIn)
{
    CSafeArray info(::SafeArrayCreateVector(VT_VARIANT, 0, 1));
    if (!info.Get()) {
        Fail(out, "GetInfo", E_OUTOFMEMORY);
        return false;
    }
    HRESULT hr = addIn->GetInfo(info.Put());
    if (FAILED(hr) || !info.Get()) {
        Fail(out, "GetInfo", FAILED(hr) ? hr : E_POINTER);
        return false;
    }
    CVariant element;
    LONG index = 0;
    hr = ::SafeArrayGetElement(info.Get(), &index, &element);
    if (FAILED(hr)) {
        Fail(out, "GetInfo", hr);
        return false;
    }
    std::string value = "-";
    if (V_VT(&element) == VT_I4)
        value = CHostOutput::Number(V_I4(&element));
    out.Line("INFO", out.Elapsed(), {CHostOutput::Number(V_VT(&element)), value},
             L"GetInfo: VT " + std::to_wstring(V_VT(&element)) + L", value " + Widen(value));
    return V_VT(&element) == VT_I4;
}

// The host's acknowledgement: late-bound, by name, as a script host would call it.
bool InvokeContinue(CHostOutput& out, IDispatch* addIn)
{
    LPOLESTR name = const_cast<LPOLESTR>(L"Continue");
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = addIn->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (SUCCEEDED(hr)) {
        DISPPARAMS none = {nullptr, nullptr, 0, 0};
        CVariant result;
        EXCEPINFO exception = {};
        UINT argError = 0;
        hr = addIn->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &none, &result,
                           &exception, &argError);
        if (hr == DISP_E_EXCEPTION) {
            ::SysFreeString(exception.bstrSource);
            ::SysFreeString(exception.bstrDescription);
            ::SysFreeString(exception.bstrHelpFile);
        }
    }
    if (FAILED(hr)) {
        Fail(out, "Continue", hr);
        return false;
    }
    out.Verbose("CONTINUE", {CHostOutput::HResult(hr)}, L"Continue -> " + Widen(CHostOutput::HResult(hr)));
    return true;
}

void PumpMessages()
{
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

enum class StopReason { Events, Seconds, Ctrl };

// The machine form's word and the person's words for why the host stopped.
const char* ReasonName(StopReason r)
{
    switch (r) {
    case StopReason::Events: return "events";
    case StopReason::Seconds: return "seconds";
    default: return "ctrl";
    }
}

const wchar_t* ReasonText(StopReason r)
{
    switch (r) {
    case StopReason::Events: return L"the event count was reached";
    case StopReason::Seconds: return L"the time was up";
    default: return L"Ctrl+C";
    }
}

// Prints and acknowledges events until one of the stop conditions holds. Keeps the
// apartment's messages flowing meanwhile.
StopReason HandleEvents(const CHostOptions& options, CHostOutput& out, CHostConnection& connection,
                        IDispatch* addIn, CLogTail* log, bool& misbehaved)
{
    const ULONGLONG never = ULLONG_MAX;
    ULONGLONG deadline = options.seconds ? out.Elapsed() + options.seconds * 1000ULL : never;
    std::deque<ULONGLONG> continuesDue;  // one per printed event still to be acknowledged
    long handled = 0;
    for (;;) {
        ShowNewLogLines(out, log);
        ULONGLONG now = out.Elapsed();
        while (!continuesDue.empty() && continuesDue.front() <= now) {
            continuesDue.pop_front();
            misbehaved |= !InvokeContinue(out, addIn);
        }
        // With --events N the N-th event is acknowledged too before the host stops.
        if (options.events && handled >= options.events && continuesDue.empty())
            return StopReason::Events;
        if (now >= deadline)
            return StopReason::Seconds;

        ULONGLONG wake = continuesDue.empty() ? deadline : std::min(deadline, continuesDue.front());
        if (log && !log->Changed())
            wake = std::min(wake, now + LogPollMs);
        DWORD timeout = wake == never ? INFINITE : static_cast<DWORD>(std::min(wake - now, 0x7FFFFFFFULL));
        // The log's changes last: a signalled one only leads to the next look at the log.
        HANDLE handles[] = {g_stopRequested.Get(), connection.EventsWaiting(), log ? log->Changed() : nullptr};
        const DWORD count = handles[2] ? 3 : 2;
        DWORD woken = ::MsgWaitForMultipleObjects(count, handles, FALSE, timeout, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0)
            return StopReason::Ctrl;
        if (woken == WAIT_OBJECT_0 + 1) {
            CHostEvent event;
            while ((!options.events || handled < options.events) && connection.PopEvent(event)) {
                PrintEvent(out, event, options.hex);
                ++handled;
                if (!options.noContinue)
                    continuesDue.push_back(out.Elapsed() + options.continueDelayMs);
            }
            if (options.events && handled >= options.events)
                connection.DiscardEvents();  // events past the count are not shown
        } else if (woken == WAIT_OBJECT_0 + count) {
            PumpMessages();
        }
    }
}

// Create, Init, GetInfo, events, Done; every add-in reference is released on return.
int NotCreated(CHostOutput& out, const char* step, HRESULT hr)
{
    Fail(out, step, hr);
    Lines(out, "EXPLAIN", ExplainCreateFailure(ReadRegistrationFacts(step, hr)));
    return ExitNotCreated;
}

int RunAddIn(const CHostOptions& options, CHostOutput& out, CHostConnection& connection, CLogTail* log)
{
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(g_progId, &clsid);
    if (FAILED(hr))
        return NotCreated(out, "CLSIDFromProgID", hr);
    CComRef<IInitDone> addIn;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitDone, addIn.PutVoid());
    if (FAILED(hr))
        return NotCreated(out, "CoCreateInstance", hr);
    CComRef<IDispatch> dispatch;
    hr = addIn->QueryInterface(IID_IDispatch, dispatch.PutVoid());
    if (FAILED(hr)) {
        Fail(out, "QueryInterface", hr);
        return ExitNotCreated;
    }

    hr = addIn->Init(connection.AsDispatch());
    if (FAILED(hr)) {
        Fail(out, "Init", hr);
        ShowNewLogLines(out, log);
        Lines(out, "EXPLAIN", ExplainInitFailure(hr, connection.ReportedErrors()));
        return ExitInitFailed;
    }
    out.Line("READY", out.Elapsed(), {},
             options.events || options.seconds ? L"Add-in ready: waiting for barcodes."
                                               : L"Add-in ready: scan barcodes, Ctrl+C stops.");
    bool misbehaved = !QueryInfo(out, addIn.Get());

    StopReason reason = HandleEvents(options, out, connection, dispatch.Get(), log, misbehaved);

    ULONGLONG started = out.Elapsed();
    hr = addIn->Done();
    ULONGLONG took = out.Elapsed() - started;
    ShowNewLogLines(out, log);
    out.Line("DONE", out.Elapsed(), {CHostOutput::Number(took), CHostOutput::HResult(hr), ReasonName(reason)},
             L"Done in " + std::to_wstring(took) + L" ms (stopped: " + ReasonText(reason) + L").");
    if (FAILED(hr)) {
        Fail(out, "Done", hr);
        misbehaved = true;
    }
    return misbehaved ? ExitMisbehaved : ExitOk;
}

int RunHost(const CHostOptions& options, CHostOutput& out)
{
    // Declared before the apartment: it outlives the add-in and the module that holds it.
    CHostConnection connection(out, options.knownNames, options.omitted);
    int rc;
    {
        CApartment apartment;
        if (FAILED(apartment.Result())) {
            Fail(out, "CoInitialize", apartment.Result());
            return ExitComFailed;
        }
        const CSettingsFacts facts = ReadSettingsFacts();
        g_barcodeCodePage = facts.kesto.encoding == BarcodeEncoding::Utf8 ? CP_UTF8 : CP_ACP;
        if (!options.quiet)
            Lines(out, "SUMMARY", SummaryLines(facts));
        // The add-in writes its log beside the program that loads it (this one), or where
        // the same rule sends it when this folder takes no files.
        bool fallback = false;
        CLogTail log(FromAnsi(LogPathFor("Morvik.log", &fallback).c_str()));
        if (!options.quiet)
            Lines(out, "SUMMARY", {L"Log file: " + log.Path() +
                                   (fallback ? L" (this program's folder takes no files;" : L" (") +
                                   L"new lines are shown as they appear)"});
        rc = RunAddIn(options, out, connection, options.quiet ? nullptr : &log);
        LONG kept = connection.ForeignReferences();
        if (out.IsMachine() || kept != 0)
            out.Line("REFS", out.Elapsed(), {CHostOutput::Number(kept)},
                     L"Warning: the add-in still holds " + std::to_wstring(kept) +
                         L" reference(s) to the connection.");
        if (kept != 0 && rc == ExitOk)
            rc = ExitMisbehaved;
    }
    return rc;
}

// --ports: what a user needs to name a scanner by its device id instead of its COM number.
int ListPorts(CHostOutput& out)
{
    std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (ports.empty() && !out.IsMachine())
        out.Line("PORT", out.Elapsed(), {}, L"No serial port is known to Windows.");
    for (const SerialPortInfo& port : ports) {
        std::wstring com = FromAnsi(port.comName.c_str());
        std::wstring friendly = FromAnsi(port.friendlyName.c_str());
        std::wstring instance = FromAnsi(port.instanceId.c_str());
        std::wstring settings = FromAnsi(SuggestedSettings(port).c_str());
        out.Line("PORT", out.Elapsed(),
                 {CHostOutput::Hex(com), port.present ? "1" : "0", CHostOutput::Hex(friendly),
                  CHostOutput::Hex(instance), CHostOutput::Hex(settings)},
                 com + L"\t" + (port.present ? L"present" : L"absent") + L"\t" +
                     (friendly.empty() ? L"-" : friendly) + L"\t" + (instance.empty() ? L"-" : instance) +
                     L"\tSerialPortSettings=" + settings);
    }
    return ExitOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    CHostOptions options;
    std::wstring error;
    if (!ParseHostOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "morvikhost: %ls (--help lists the options)\n", error.c_str());
        return ExitUsage;
    }
    if (options.help) {
        std::fputs(g_hostUsage, stdout);
        return ExitOk;
    }
    CHostOutput out(options.machine, options.utf8, options.verbose);
    if (options.ports)
        return ListPorts(out);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    int rc = RunHost(options, out);
    g_finished.Set();
    return rc;
}
