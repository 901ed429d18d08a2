#pragma once
// Reference counting and interface tables for the module's COM objects. A class T derives from
// its interfaces, implements their own methods, leaves IUnknown's three to these wrappers and
// lists its interfaces in `static const TInterfaceEntry<T> Interfaces[]`, identity first.
#include <windows.h>
#include <unknwn.h>
#include <cstddef>
#include <new>
#include <utility>
#include "module/Module.h"

template <class T>
struct TInterfaceEntry {
    const IID* iid;
    IUnknown* (*cast)(T* object);
};

template <class T, class I>
IUnknown* InterfaceOf(T* object)
{
    return static_cast<I*>(object);
}

// IUnknown yields the first entry (the object's identity); other IIDs are searched in table
// order. The reference is added through the interface handed out, so a contained object's
// reference goes to its outer object.
template <class T, size_t N>
HRESULT TableQueryInterface(T* object, const TInterfaceEntry<T> (&table)[N], REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    IUnknown* found = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
        found = table[0].cast(object);
    } else {
        for (const TInterfaceEntry<T>& entry : table) {
            if (IsEqualIID(riid, *entry.iid)) {
                found = entry.cast(object);
                break;
            }
        }
    }
    if (!found)
        return E_NOINTERFACE;
    found->AddRef();
    *out = found;
    return S_OK;
}

// The module stays loaded while this lives.
class CModuleLockRef {
public:
    CModuleLockRef() { Module().Lock(); }
    ~CModuleLockRef() { Module().Unlock(); }
    CModuleLockRef(const CModuleLockRef&) = delete;
    CModuleLockRef& operator=(const CModuleLockRef&) = delete;
};

// The reference count of an object that owns itself: Drop deletes the owner at 0, and the
// module stays loaded while the owner lives. Objects are called from their apartment's
// thread only, so the count is a plain integer.
class CSelfCount {
public:
    ULONG Add() { return ++m_refs; }
    template <class Owner>
    ULONG Drop(Owner* owner)
    {
        ULONG refs = --m_refs;
        if (refs == 0)
            delete owner;  // this count goes with it: only the local is used after
        return refs;
    }

private:
    CModuleLockRef m_moduleLock;
    ULONG m_refs = 0;
};

// A stand-alone object.
template <class T>
class CComObject final : public T {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        return TableQueryInterface<T>(this, T::Interfaces, riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_count.Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_count.Drop(this); }

private:
    CSelfCount m_count;
};

// The object inside an aggregate: its IUnknown methods are the outer object's.
template <class T>
class CContainedObject final : public T {
public:
    explicit CContainedObject(IUnknown* outer) : m_outer(outer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        return m_outer->QueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

    HRESULT InnerQueryInterface(REFIID riid, void** out)
    {
        return TableQueryInterface<T>(this, T::Interfaces, riid, out);
    }

private:
    CModuleLockRef m_moduleLock;
    IUnknown* m_outer;  // not held: the outer object owns us
};

// The inner (non-delegating) IUnknown that an outer object holds for an aggregated T.
template <class T>
class CAggObject final : public IUnknown {
public:
    explicit CAggObject(IUnknown* outer) : m_contained(outer) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained.InnerQueryInterface(riid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_count.Add(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_count.Drop(this); }

private:
    CSelfCount m_count;
    CContainedObject<T> m_contained;
};

// Instance creator for a class table entry: a new T, alone or aggregated into `outer`, asked
// for `riid`. The object is destroyed again when it does not have that interface.
template <class T>
HRESULT CreateComInstance(IUnknown* outer, REFIID riid, void** out)
{
    IUnknown* object = nullptr;
    try {
        if (outer) {
            object = new (std::nothrow) CAggObject<T>(outer);
        } else if (CComObject<T>* alone = new (std::nothrow) CComObject<T>()) {
            object = T::Interfaces[0].cast(alone);
        }
    } catch (...) {
        // A constructor that throws leaves nothing behind: new frees the memory.
        object = nullptr;
    }
    if (!object)
        return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}
