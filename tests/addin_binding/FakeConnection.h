#pragma once
// The host's connection object as a test plays it: an IDispatch that knows a configurable set of
// names and records every look-up and invocation, plus the three host interfaces, each of which
// can be left out.
#include <windows.h>
#include <oaidl.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "addin/HostInterfaces.h"

struct CDispatchCall {
    enum Kind { LookUp, Invoke } kind;
    IID riid;
    LCID lcid;
    std::vector<std::wstring> names;  // LookUp
    DISPID id;                        // Invoke
    WORD flags;
    UINT argCount;
    UINT namedCount;
    VARTYPE argType;
    std::wstring argText;
    bool hasResult;
    bool hasExcepInfo;
    bool hasArgError;
};

struct CErrorReport {
    bool nullProperty;
    WORD wCode;
    WORD wReserved;
    std::wstring source;
    std::wstring description;
    bool hasHelpFile;
    DWORD helpContext;
    bool hasReserved;
    bool hasDeferredFill;
    SCODE scode;
};

struct CHostEvent {
    std::wstring source;
    std::wstring message;
    std::wstring data;
};

class CFakeConnection : public IDispatch, public IStatusLine, public IAsyncEvent, public IErrorLog {
public:
    struct Options {
        std::vector<std::wstring> knownNames;
        bool statusLine = true;
        bool eventSink = true;
        bool errorLog = true;
        // Runs inside ExternalEvent, on the thread that raised it (a host that calls the
        // add-in back from its event handler), after the event is recorded.
        std::function<void()> onEvent;
    };
    explicit CFakeConnection(Options options) : m_options(std::move(options)) {}
    virtual ~CFakeConnection() = default;

    // The DISPID a known name answers with.
    DISPID IdOf(const std::wstring& name) const;
    // References held by others than the test (which holds one of its own).
    LONG ForeignRefs() const { return m_refs - 1; }
    std::vector<CDispatchCall> Calls() const;
    std::vector<CErrorReport> Errors() const;
    // Waits until `count` events have arrived; returns them.
    std::vector<CHostEvent> WaitForEvents(size_t count, DWORD timeoutMs) const;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&m_refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ::InterlockedDecrement(&m_refs); }
    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override;
    // IStatusLine
    HRESULT STDMETHODCALLTYPE SetStatusLine(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResetStatusLine() override { return S_OK; }
    // IAsyncEvent
    HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) override;
    HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) override;
    HRESULT STDMETHODCALLTYPE CleanBuffer() override { return S_OK; }
    // IErrorLog
    HRESULT STDMETHODCALLTYPE AddError(LPCOLESTR property, EXCEPINFO* info) override;

private:
    Options m_options;
    volatile LONG m_refs = 1;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<CDispatchCall> m_calls;
    std::vector<CErrorReport> m_errors;
    std::vector<CHostEvent> m_events;
};
