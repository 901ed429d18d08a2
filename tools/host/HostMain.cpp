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
#include "runtime/Handle.h"
#include "tools/host/HostConnection.h"
#include "tools/host/HostOptions.h"
#include "tools/host/HostOutput.h"

namespace {

const wchar_t g_progId[] = L"AddIn.MorvikAddIn";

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

void PrintEvent(CHostOutput& out, const CHostEvent& e)
{
    std::wstring human = e.message == L"Barcode" && e.source == g_progId
                             ? L"Barcode: " + e.data
                             : L"Event: " + e.source + L" / " + e.message + L": " + e.data;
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
                        IDispatch* addIn, bool& misbehaved)
{
    const ULONGLONG never = ULLONG_MAX;
    ULONGLONG deadline = options.seconds ? out.Elapsed() + options.seconds * 1000ULL : never;
    std::deque<ULONGLONG> continuesDue;  // one per printed event still to be acknowledged
    long handled = 0;
    for (;;) {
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
        DWORD timeout = wake == never ? INFINITE : static_cast<DWORD>(std::min(wake - now, 0x7FFFFFFFULL));
        HANDLE handles[] = {g_stopRequested.Get(), connection.EventsWaiting()};
        DWORD woken = ::MsgWaitForMultipleObjects(2, handles, FALSE, timeout, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0)
            return StopReason::Ctrl;
        if (woken == WAIT_OBJECT_0 + 1) {
            CHostEvent event;
            while ((!options.events || handled < options.events) && connection.PopEvent(event)) {
                PrintEvent(out, event);
                ++handled;
                if (!options.noContinue)
                    continuesDue.push_back(out.Elapsed() + options.continueDelayMs);
            }
            if (options.events && handled >= options.events)
                connection.DiscardEvents();  // events past the count are not shown
        } else if (woken == WAIT_OBJECT_0 + 2) {
            PumpMessages();
        }
    }
}

// Create, Init, GetInfo, events, Done; every add-in reference is released on return.
int RunAddIn(const CHostOptions& options, CHostOutput& out, CHostConnection& connection)
{
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(g_progId, &clsid);
    if (FAILED(hr)) {
        Fail(out, "CLSIDFromProgID", hr);
        return ExitNotCreated;
    }
    CComRef<IInitDone> addIn;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitDone, addIn.PutVoid());
    if (FAILED(hr)) {
        Fail(out, "CoCreateInstance", hr);
        return ExitNotCreated;
    }
    CComRef<IDispatch> dispatch;
    hr = addIn->QueryInterface(IID_IDispatch, dispatch.PutVoid());
    if (FAILED(hr)) {
        Fail(out, "QueryInterface", hr);
        return ExitNotCreated;
    }

    hr = addIn->Init(connection.AsDispatch());
    if (FAILED(hr)) {
        Fail(out, "Init", hr);
        return ExitInitFailed;
    }
    out.Line("READY", out.Elapsed(), {},
             options.events || options.seconds ? L"Add-in ready: waiting for barcodes."
                                               : L"Add-in ready: scan barcodes, Ctrl+C stops.");
    bool misbehaved = !QueryInfo(out, addIn.Get());

    StopReason reason = HandleEvents(options, out, connection, dispatch.Get(), misbehaved);

    ULONGLONG started = out.Elapsed();
    hr = addIn->Done();
    ULONGLONG took = out.Elapsed() - started;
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
        rc = RunAddIn(options, out, connection);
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
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    int rc = RunHost(options, out);
    g_finished.Set();
    return rc;
}
