#pragma once
// IDispatch of a dual interface, served by the interface's type information from the
// registered type library.
#include <windows.h>
#include <oaidl.h>
#include <atomic>
#include <utility>
#include <vector>
#include "module/ComPtr.h"

// The type information of one interface, loaded on first use and kept until process detach.
// A failed load is not remembered: the next call tries again.
class CTypeInfoHolder {
public:
    CTypeInfoHolder(const IID& iid, const GUID& libid, WORD major, WORD minor)
        : m_iid(iid), m_libid(libid), m_major(major), m_minor(minor) {}
    CTypeInfoHolder(const CTypeInfoHolder&) = delete;
    CTypeInfoHolder& operator=(const CTypeInfoHolder&) = delete;

    HRESULT GetTypeInfo(LCID lcid, ITypeInfo** out);
    HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
    HRESULT Invoke(IDispatch* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError, LCID lcid);

private:
    HRESULT Load(LCID lcid, ITypeInfo** loaded);
    static void ReleaseAtDetach(void* self);

    const IID& m_iid;
    const GUID& m_libid;
    WORD m_major;
    WORD m_minor;
    // Published only after the name table is complete; never changed again until detach.
    std::atomic<ITypeInfo*> m_info{nullptr};
    std::vector<std::pair<CBstr, DISPID>> m_names;
};

// Base's IDispatch methods as four forwards to its type information.
template <class Base, const IID* Iid, const GUID* LibId, WORD Major = 1, WORD Minor = 0>
class CDispatchImpl : public Base {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID lcid, ITypeInfo** out) override
    {
        return TypeInfo().GetTypeInfo(lcid, out);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override
    {
        return TypeInfo().GetIDsOfNames(names, count, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override
    {
        return TypeInfo().Invoke(static_cast<Base*>(this), id, flags, params, result, exception,
                                 argError, lcid);
    }

private:
    static CTypeInfoHolder& TypeInfo()
    {
        static CTypeInfoHolder holder(*Iid, *LibId, Major, Minor);
        return holder;
    }
};
