/*
 * Implements the class factory for a class table entry. The reference count is kept under the
 * factory's own lock. The module stays locked while the count is two or more, and object creation
 * runs through ComGuard. CreateClassFactory takes a temporary reference around QueryInterface, so
 * a failed query frees the new factory.
 */
#include "module/ClassFactory.h"
#include <new>
#include "module/ComGuard.h"
#include "module/Module.h"
#include "runtime/SectionLock.h"

HRESULT CClassFactory::QueryInterface(REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *out = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The class table keeps one reference; anybody holding a second one keeps the module loaded.
ULONG CClassFactory::AddRef()
{
    CSectionLock lock(m_lock.Get());
    ULONG refs = ++m_refs;
    if (refs == 2)
        Module().Lock();
    return refs;
}

ULONG CClassFactory::Release()
{
    ULONG refs;
    {
        CSectionLock lock(m_lock.Get());
        refs = --m_refs;
        if (refs == 1)
            Module().Unlock();
    }
    // The delete happens after the lock's scope has ended, because the critical section is a
    // member that is destroyed with the object.
    if (refs == 0)
        delete this;
    return refs;
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    // An aggregate's inner object is reachable only through its own IUnknown.
    if (outer && !IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    // Any exception other than bad_alloc also becomes E_OUTOFMEMORY.
    return ComGuard([&] { return m_creator(outer, riid, out); }, E_OUTOFMEMORY);
}

HRESULT CClassFactory::LockServer(BOOL lock)
{
    if (lock)
        Module().Lock();
    else
        Module().Unlock();
    return S_OK;
}

HRESULT CreateClassFactory(CInstanceCreator creator, REFIID riid, void** out)
{
    CClassFactory* factory = new (std::nothrow) CClassFactory(creator);
    if (!factory)
        return E_OUTOFMEMORY;
    // The count goes 1, then 2 after a successful query (module locked), then back to 1 (module
    // unlocked). A failed query drops it to 0 and deletes the factory.
    factory->AddRef();
    HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}
