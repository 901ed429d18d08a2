#pragma once
// The host platform's add-in interfaces, declared with the host's slot order (after
// IUnknown's three; all stdcall, HRESULT). The add-in implements IInitDone and calls only
// IAsyncEvent::ExternalEvent; IStatusLine is taken and held.
#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>

// {AB634001-F13D-11D0-A459-004095E1DAEA}
extern "C" const IID IID_IInitDone;
// {AB634004-F13D-11D0-A459-004095E1DAEA}
extern "C" const IID IID_IAsyncEvent;
// {AB634005-F13D-11D0-A459-004095E1DAEA}
extern "C" const IID IID_IStatusLine;

struct IInitDone : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) = 0;
    virtual HRESULT STDMETHODCALLTYPE Done() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) = 0;
};

struct IAsyncEvent : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetEventBufferDepth(long depth) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEventBufferDepth(long* depth) = 0;
    virtual HRESULT STDMETHODCALLTYPE ExternalEvent(BSTR source, BSTR message, BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE CleanBuffer() = 0;
};

struct IStatusLine : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetStatusLine(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE ResetStatusLine() = 0;
};
