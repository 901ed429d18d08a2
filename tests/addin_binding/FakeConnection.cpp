/*
 * Copies each IDispatch look-up and invocation, each host event and each error report into a
 * vector under one mutex. The test reads copies of these back through Calls, Errors and
 * WaitForEvents. QueryInterface answers an optional interface only when its option is set. The
 * reference count only counts: Release never frees the object, so the test can check ForeignRefs
 * afterwards.
 */
#include "tests/addin_binding/FakeConnection.h"
#include <chrono>

namespace {
std::wstring Text(BSTR text)
{
    return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}
}

DISPID CFakeConnection::IdOf(const std::wstring& name) const
{
    // DISPIDs follow the name's position from 100: with knownNames {L"a", L"b"}, "b" answers 101.
    for (size_t i = 0; i < m_options.knownNames.size(); ++i) {
        if (m_options.knownNames[i] == name)
            return static_cast<DISPID>(100 + i);
    }
    return DISPID_UNKNOWN;
}

std::vector<CDispatchCall> CFakeConnection::Calls() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
}

std::vector<CErrorReport> CFakeConnection::Errors() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_errors;
}

std::vector<CHostEvent> CFakeConnection::WaitForEvents(size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate guards against spurious wakes; on time-out the events that arrived are
    // returned, possibly fewer than count.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_events.size() >= count; });
    return m_events;
}

HRESULT CFakeConnection::QueryInterface(REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch))
        *out = static_cast<IDispatch*>(this);
    else if (IsEqualIID(riid, IID_IStatusLine) && m_options.statusLine)
        *out = static_cast<IStatusLine*>(this);
    else if (IsEqualIID(riid, IID_IAsyncEvent) && m_options.eventSink)
        *out = static_cast<IAsyncEvent*>(this);
    else if (IsEqualIID(riid, IID_IErrorLog) && m_options.errorLog)
        *out = static_cast<IErrorLog*>(this);
    // On failure *out stays null; on success the caller owns the added reference.
    if (!*out)
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT CFakeConnection::GetTypeInfoCount(UINT* count)
{
    *count = 0;
    return S_OK;
}

HRESULT CFakeConnection::GetTypeInfo(UINT, LCID, ITypeInfo**)
{
    return E_NOTIMPL;
}

HRESULT CFakeConnection::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    CDispatchCall call = {};
    call.kind = CDispatchCall::LookUp;
    call.riid = riid;
    call.lcid = lcid;
    // The call is recorded before the names are resolved, so a failing look-up still shows in
    // Calls.
    for (UINT i = 0; i < count; ++i)
        call.names.push_back(names[i] ? names[i] : L"<null>");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    HRESULT hr = S_OK;
    // Every id is filled even after an unknown name, and one unknown name makes the whole call
    // answer DISP_E_UNKNOWNNAME.
    for (UINT i = 0; i < count; ++i) {
        ids[i] = names[i] ? IdOf(names[i]) : DISPID_UNKNOWN;
        if (ids[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CFakeConnection::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO* exception, UINT* argError)
{
    CDispatchCall call = {};
    call.kind = CDispatchCall::Invoke;
    call.riid = riid;
    call.lcid = lcid;
    call.id = id;
    call.flags = flags;
    call.argCount = params ? params->cArgs : 0;
    call.namedCount = params ? params->cNamedArgs : 0;
    // rgvarg holds the arguments in reverse order, so index 0 is the last argument the caller
    // passed.
    call.argType = params && params->cArgs ? params->rgvarg[0].vt : static_cast<VARTYPE>(VT_EMPTY);
    if (call.argType == VT_BSTR)
        call.argText = Text(params->rgvarg[0].bstrVal);
    call.hasResult = result != nullptr;
    call.hasExcepInfo = exception != nullptr;
    call.hasArgError = argError != nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    if (id == DISPID_UNKNOWN)
        return DISP_E_MEMBERNOTFOUND;
    // A string result, so a caller that never clears its result variable leaks.
    if (result) {
        result->vt = VT_BSTR;
        result->bstrVal = ::SysAllocString(L"result");
    }
    return S_OK;
}

HRESULT CFakeConnection::GetEventBufferDepth(long* depth)
{
    *depth = 1;
    return S_OK;
}

HRESULT CFakeConnection::ExternalEvent(BSTR source, BSTR message, BSTR data)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back({Text(source), Text(message), Text(data)});
    }
    // Notifies and calls back only after the lock is released: onEvent may call into this object,
    // and a std::mutex cannot be taken twice by one thread.
    m_changed.notify_all();
    if (m_options.onEvent)
        m_options.onEvent();
    return S_OK;
}

HRESULT CFakeConnection::AddError(LPCOLESTR property, EXCEPINFO* info)
{
    CErrorReport report = {};
    report.nullProperty = property == nullptr;
    // A null info still records a report, with only nullProperty set.
    if (info) {
        report.wCode = info->wCode;
        report.wReserved = info->wReserved;
        report.source = Text(info->bstrSource);
        report.description = Text(info->bstrDescription);
        report.hasHelpFile = info->bstrHelpFile != nullptr;
        report.helpContext = info->dwHelpContext;
        report.hasReserved = info->pvReserved != nullptr;
        report.hasDeferredFill = info->pfnDeferredFillIn != nullptr;
        report.scode = info->scode;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_errors.push_back(report);
    return S_OK;
}
