#pragma once
// The host's connection object as the add-in sees it in Init: an IDispatch that knows a
// configurable set of names, and the three host interfaces the add-in takes from it. Any of
// the three can be withheld to see how the add-in copes.
#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>
#include <deque>
#include <string>
#include <vector>
#include "addin/HostInterfaces.h"
#include "runtime/Handle.h"
#include "tools/host/HostOutput.h"

// One external event, copied out of the add-in's call.
struct CHostEvent {
    ULONGLONG ms = 0;       // when ExternalEvent was called, since the host started
    ULONGLONG epochMs = 0;  // the same moment on the wall clock, for latencies across processes
    std::wstring source;
    std::wstring message;
    std::wstring data;
};

class CHostConnection : public IDispatch,
                        public IStatusLine,
                        public IAsyncEvent,
                        public IErrorLog {
public:
    enum Interface : unsigned { StatusLine = 1, AsyncEvent = 2, ErrorLog = 4 };

    // knownNames: what GetIDsOfNames answers (DISPID n + 1 for the n-th name);
    // omitted: the Interface bits QueryInterface refuses.
    CHostConnection(CHostOutput& output, std::vector<std::wstring> knownNames, unsigned omitted);
    ~CHostConnection();
    CHostConnection(const CHostConnection&) = delete;
    CHostConnection& operator=(const CHostConnection&) = delete;

    IDispatch* AsDispatch() { return static_cast<IDispatch*>(this); }
    // References held by others than the owner (who holds the first one).
    LONG ForeignReferences() const { return m_references - 1; }

    // The owner's side of ExternalEvent: signalled while events wait; PopEvent takes the oldest.
    HANDLE EventsWaiting() const { return m_eventsWaiting.Get(); }
    bool PopEvent(CHostEvent& event);
    void DiscardEvents();
    // The descriptions the add-in passed to IErrorLog::AddError, in order.
    std::vector<std::wstring> ReportedErrors();

    // IUnknown (one implementation for all four interfaces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override;

    // IStatusLine
    HRESULT STDMETHODCALLTYPE SetStatusLine(BSTR text) override;
    HRESULT STDMETHODCALLTYPE ResetStatusLine() override;

    // IAsyncEvent: callable from any thread.
    HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long depth) override;
    HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) override;
    HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) override;
    HRESULT STDMETHODCALLTYPE CleanBuffer() override;

    // IErrorLog
    HRESULT STDMETHODCALLTYPE AddError(LPCOLESTR property, EXCEPINFO* error) override;

private:
    CHostOutput& m_output;
    std::vector<std::wstring> m_knownNames;
    unsigned m_omitted;
    volatile LONG m_references = 1;
    volatile LONG m_bufferDepth = 1;  // recorded only: the stand-in never drops events

    CCriticalSection m_eventsLock;
    std::deque<CHostEvent> m_events;
    CEvent m_eventsWaiting{true, false};

    CCriticalSection m_errorsLock;
    std::vector<std::wstring> m_reported;
};
