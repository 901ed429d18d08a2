/*
 * Plays the host's side of an add-in connection as a COM object. It answers QueryInterface for
 * IDispatch, IStatusLine, IAsyncEvent and IErrorLog, and withholds any of the last three whose bit
 * is set in the omitted mask. Each call is reported through CHostOutput. ExternalEvent copies each
 * event into a queue under m_eventsLock and sets m_eventsWaiting, so another thread can drain the
 * queue with PopEvent; CleanBuffer and DiscardEvents empty it and clear the signal. AddError keeps
 * each description for ReportedErrors and also writes an ADDERROR line, and reference counts are
 * only tracked, so the owner must outlive every holder.
 */
#include "tools/host/HostConnection.h"
#include <utility>
#include "module/ComPtr.h"
#include "runtime/SectionLock.h"

namespace {

// Nothing may leave a COM method as an exception; allocation is all that can throw here.
template <class F>
HRESULT Guarded(F&& f)
{
    // Whatever f returns passes through unchanged; only a thrown exception is turned into
    // E_OUTOFMEMORY.
    try {
        return f();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

struct CInterfaceName {
    const IID* iid;
    const char* name;
    unsigned bit;  // CHostConnection::Interface, 0 for those never withheld
};

// Names interfaces in the output; an IID missing from this table is printed as its GUID string
// instead.
const CInterfaceName g_interfaces[] = {
    {&IID_IUnknown, "IUnknown", 0},
    {&IID_IDispatch, "IDispatch", 0},
    {&IID_IStatusLine, "IStatusLine", CHostConnection::StatusLine},
    {&IID_IAsyncEvent, "IAsyncEvent", CHostConnection::AsyncEvent},
    {&IID_IErrorLog, "IErrorLog", CHostConnection::ErrorLog},
};

std::string InterfaceName(REFIID iid)
{
    for (const CInterfaceName& i : g_interfaces)
        if (::IsEqualIID(iid, *i.iid))
            return i.name;
    // 40 wide characters hold a braced GUID (38 characters plus NUL); if StringFromGUID2 failed
    // the buffer stays empty and so does the name.
    wchar_t text[40] = L"";
    ::StringFromGUID2(iid, text, 40);
    // Narrows each wide character by plain conversion, which loses nothing because GUID text is
    // ASCII.
    return std::string(text, text + ::wcslen(text));
}

// An argument as text, through the automation conversion; "-" when it has none.
std::wstring ArgumentText(const VARIANT& arg, bool* converted)
{
    // Flags 0 ask for the default automation conversion; the extra VT_BSTR check keeps a
    // non-string result from being read as one.
    CVariant text;
    *converted = SUCCEEDED(::VariantChangeType(&text, const_cast<VARIANT*>(&arg), 0, VT_BSTR)) &&
                 V_VT(&text) == VT_BSTR;
    return *converted ? FromBstr(V_BSTR(&text)) : std::wstring();
}

}  // namespace

CHostConnection::CHostConnection(CHostOutput& output, std::vector<std::wstring> knownNames,
                                 unsigned omitted)
    : m_output(output), m_knownNames(std::move(knownNames)), m_omitted(omitted)
{
}

CHostConnection::~CHostConnection() = default;

bool CHostConnection::PopEvent(CHostEvent& event)
{
    CSectionLock lock(m_eventsLock.Get());
    // Clearing the signal on an empty queue keeps a waiter from waking again on a signal left set
    // after the last event was taken.
    if (m_events.empty()) {
        m_eventsWaiting.Unset();
        return false;
    }
    event = std::move(m_events.front());
    m_events.pop_front();
    // The signal stays set while events remain, so the consumer keeps popping until the queue is
    // empty.
    if (m_events.empty())
        m_eventsWaiting.Unset();
    return true;
}

void CHostConnection::DiscardEvents()
{
    CSectionLock lock(m_eventsLock.Get());
    m_events.clear();
    m_eventsWaiting.Unset();
}

HRESULT CHostConnection::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // IUnknown and IDispatch are given every time; the other three only while their bit in
    // m_omitted is clear.
    if (::IsEqualIID(iid, IID_IUnknown) || ::IsEqualIID(iid, IID_IDispatch))
        *object = static_cast<IDispatch*>(this);
    else if (::IsEqualIID(iid, IID_IStatusLine) && !(m_omitted & StatusLine))
        *object = static_cast<IStatusLine*>(this);
    else if (::IsEqualIID(iid, IID_IAsyncEvent) && !(m_omitted & AsyncEvent))
        *object = static_cast<IAsyncEvent*>(this);
    else if (::IsEqualIID(iid, IID_IErrorLog) && !(m_omitted & ErrorLog))
        *object = static_cast<IErrorLog*>(this);
    // Logging below is guarded and its result discarded, so a failure to log never changes what
    // QueryInterface returns.
    if (*object)
        AddRef();
    Guarded([&] {
        std::string name = InterfaceName(iid);
        m_output.Verbose("CALL", {"QueryInterface", name, *object ? "1" : "0"},
                         L"Connection: QueryInterface(" + std::wstring(name.begin(), name.end()) +
                             (*object ? L") -> given" : L") -> refused"));
        return S_OK;
    });
    return *object ? S_OK : E_NOINTERFACE;
}

ULONG CHostConnection::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_references));
}

ULONG CHostConnection::Release()
{
    // The owner holds the first reference and outlives every other holder: never deleted here.
    return static_cast<ULONG>(::InterlockedDecrement(&m_references));
}

HRESULT CHostConnection::GetTypeInfoCount(UINT* count)
{
    if (!count)
        return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT CHostConnection::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info)
        *info = nullptr;
    // GetTypeInfoCount reports no type information, so every index is out of range.
    return DISP_E_BADINDEX;
}

HRESULT CHostConnection::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (!names || !ids)
        return E_POINTER;
    return Guarded([&] {
        HRESULT hr = S_OK;
        // Every slot starts unknown, so any name after the first, which is never looked up, makes
        // the call return DISP_E_UNKNOWNNAME.
        for (UINT n = 0; n < count; ++n)
            ids[n] = DISPID_UNKNOWN;
        // Only the first name is a member; the others would name its arguments, and the
        // stand-in's members take none by name.
        std::wstring name = count > 0 && names[0] ? names[0] : L"";
        // The match is ordinal and ignores case; the DISPID is the 1-based position, so the third
        // known name gives 3, and a later duplicate overwrites an earlier match.
        for (size_t i = 0; count > 0 && i < m_knownNames.size(); ++i)
            if (::CompareStringOrdinal(name.c_str(), -1, m_knownNames[i].c_str(), -1, TRUE) ==
                CSTR_EQUAL)
                ids[0] = static_cast<DISPID>(i + 1);
        for (UINT n = 0; n < count; ++n)
            if (ids[n] == DISPID_UNKNOWN)
                hr = DISP_E_UNKNOWNNAME;
        m_output.Verbose("CALL", {"GetIDsOfNames", CHostOutput::Hex(name), CHostOutput::Number(ids[0])},
                         L"Connection: GetIDsOfNames(\"" + name + L"\") -> " +
                             (ids[0] == DISPID_UNKNOWN ? std::wstring(L"unknown")
                                                       : std::to_wstring(ids[0])));
        return hr;
    });
}

HRESULT CHostConnection::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO*, UINT*)
{
    if (result)
        ::VariantInit(result);
    return Guarded([&] {
        // Without verbose output nothing is formatted and the call just succeeds; result stays
        // VT_EMPTY either way.
        if (!m_output.IsVerbose())
            return S_OK;
        UINT count = params ? params->cArgs : 0;
        std::vector<std::string> fields = {"Invoke", CHostOutput::Number(id), CHostOutput::Number(flags),
                                           CHostOutput::Number(count)};
        std::wstring human = L"Connection: Invoke(" + std::to_wstring(id) + L", flags " +
                             std::to_wstring(flags) + L", " + std::to_wstring(count) + L" argument(s)";
        // Arguments come last to first; show them in their positional order.
        for (UINT n = 0; n < count && params->rgvarg; ++n) {
            // rgvarg holds the last argument first: with 3 arguments, n = 0 reads rgvarg[2], the
            // first positional argument.
            const VARIANT& arg = params->rgvarg[count - 1 - n];
            bool converted = false;
            std::wstring text = ArgumentText(arg, &converted);
            // Each field is the VARTYPE number, a colon, then the hex of the text, or "-" when the
            // argument has no text conversion.
            fields.push_back(CHostOutput::Number(V_VT(&arg)) + ":" +
                             (converted ? CHostOutput::Hex(text) : std::string("-")));
            human += L"; VT " + std::to_wstring(V_VT(&arg)) +
                     (converted ? L" \"" + Shorten(text) + L"\"" : std::wstring());
        }
        m_output.Verbose("CALL", fields, human + L")");
        return S_OK;
    });
}

HRESULT CHostConnection::SetStatusLine(BSTR text)
{
    return Guarded([&] {
        std::wstring line = FromBstr(text);
        m_output.Verbose("CALL", {"SetStatusLine", CHostOutput::Hex(line)}, L"Status line: " + line);
        return S_OK;
    });
}

HRESULT CHostConnection::ResetStatusLine()
{
    m_output.Verbose("CALL", {"ResetStatusLine"}, L"Status line reset");
    return S_OK;
}

HRESULT CHostConnection::SetEventBufferDepth(long depth)
{
    ::InterlockedExchange(&m_bufferDepth, depth);
    return Guarded([&] {
        m_output.Verbose("CALL", {"SetEventBufferDepth", CHostOutput::Number(depth)},
                         L"Event buffer depth set to " + std::to_wstring(depth));
        return S_OK;
    });
}

HRESULT CHostConnection::GetEventBufferDepth(long* depth)
{
    if (!depth)
        return E_POINTER;
    *depth = m_bufferDepth;
    return S_OK;
}

HRESULT CHostConnection::ExternalEvent(BSTR source, BSTR message, BSTR data)
{
    // Called on the add-in's worker thread: copy the strings (they stay the caller's) and
    // leave the printing and the Continue to the thread the add-in lives in.
    return Guarded([&] {
        // Both times are taken when the event arrives, not when the owning thread later prints it.
        CHostEvent event;
        event.ms = m_output.Elapsed();
        event.epochMs = CHostOutput::EpochMs();
        event.source = FromBstr(source);
        event.message = FromBstr(message);
        event.data = FromBstr(data);
        // The strings are copied before the lock is taken, so the worker thread holds it only for
        // the push.
        CSectionLock lock(m_eventsLock.Get());
        m_events.push_back(std::move(event));
        // The set happens under the same lock as PopEvent's clear, so a consumer cannot clear the
        // signal just after a new event was queued.
        m_eventsWaiting.Set();
        return S_OK;
    });
}

HRESULT CHostConnection::CleanBuffer()
{
    DiscardEvents();
    m_output.Verbose("CALL", {"CleanBuffer"}, L"Event buffer cleaned");
    return S_OK;
}

HRESULT CHostConnection::AddError(LPCOLESTR property, EXCEPINFO* error)
{
    return Guarded([&] {
        // The record and its strings stay the caller's.
        std::wstring source = error ? FromBstr(error->bstrSource) : L"";
        std::wstring description = error ? FromBstr(error->bstrDescription) : L"";
        long code = error ? error->wCode : 0;
        long scode = error ? error->scode : 0;
        std::wstring name = property ? property : L"";
        {
            CSectionLock lock(m_errorsLock.Get());
            m_reported.push_back(description);
        }
        // A null property is written as "~", which keeps it distinct from an empty property name.
        m_output.Line("ADDERROR", m_output.Elapsed(),
                      {CHostOutput::Number(code), CHostOutput::HResult(scode), CHostOutput::Hex(source),
                       CHostOutput::Hex(description), property ? CHostOutput::Hex(name) : "~"},
                      L"Error reported by the add-in: [" + std::to_wstring(code) + L"] " + source +
                          L": " + description + (property ? L" (property \"" + name + L"\")" : L""));
        return S_OK;
    });
}

std::vector<std::wstring> CHostConnection::ReportedErrors()
{
    CSectionLock lock(m_errorsLock.Get());
    // Returns a copy taken under the lock, so callers can read it while AddError keeps appending.
    return m_reported;
}
