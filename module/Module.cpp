/*
 * Holds the process's one CAddInModule and its work over the class table, a list ended by an entry
 * without CLSID. Init runs each class's startup routine. GetClassObject finds an entry by CLSID
 * and creates its class factory once, keeping it in the entry. RegisterServer and UnregisterServer
 * run each entry's registry routine and then handle the type library. Term releases the cached
 * factories, runs the shutdown routines, then runs the termination callbacks in reverse order of
 * registration.
 */
#include "module/Module.h"
#include "module/ClassTable.h"
#include "module/TypeLibRegistration.h"
#include "runtime/SectionLock.h"

// The linker's symbol for the start of the image this code is linked into.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {
CAddInModule g_module;
}

CAddInModule& Module()
{
    return g_module;
}

const wchar_t* NoDescription()
{
    return nullptr;
}

// The empty category list: a count of zero and no array.
const CATID* NoCategories(size_t* count)
{
    *count = 0;
    return nullptr;
}

void NoStartupShutdown(bool) {}

// The address of __ImageBase is the image's base address, which is also its HINSTANCE.
CAddInModule::CAddInModule() : m_instance(reinterpret_cast<HINSTANCE>(&__ImageBase)) {}

void CAddInModule::Init(CClassEntry* classes, const GUID& libid)
{
    m_classes = classes;
    m_libid = libid;
    // A null table runs nothing.
    for (CClassEntry* entry = m_classes; entry && entry->clsid; ++entry)
        entry->startupShutdown(true);
}

void CAddInModule::Term()
{
    for (CClassEntry* entry = m_classes; entry && entry->clsid; ++entry) {
        // The exchange leaves null behind, so each cached factory is released only once.
        if (IUnknown* factory = entry->factory.exchange(nullptr))
            factory->Release();
        entry->startupShutdown(false);
    }
    std::vector<std::pair<TermCallback, void*>> callbacks;
    {
        CSectionLock lock(TypeInfoLock());
        // The list is moved out under the lock and run without holding it; m_termCallbacks is left
        // empty.
        callbacks.swap(m_termCallbacks);
    }
    // Reverse order: the last callback registered runs first.
    for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it)
        it->first(it->second);
}

void CAddInModule::AddTermCallback(TermCallback callback, void* context)
{
    CSectionLock lock(TypeInfoLock());
    m_termCallbacks.emplace_back(callback, context);
}

HRESULT CAddInModule::GetClassObject(REFCLSID clsid, REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    CClassEntry* entry = m_classes;
    // A linear search that stops at the terminating entry, so an unknown CLSID lands on it.
    while (entry && entry->clsid && !IsEqualCLSID(*entry->clsid, clsid))
        ++entry;
    if (!entry || !entry->clsid)
        return CLASS_E_CLASSNOTAVAILABLE;

    // The lock is taken only while the entry has no factory, and the check is repeated under it,
    // so each entry gets only one factory.
    IUnknown* factory = entry->factory.load();
    if (!factory) {
        CSectionLock lock(FactoryLock());
        factory = entry->factory.load();
        if (!factory) {
            // The reference returned for IID_IUnknown becomes the entry's own; Term releases it.
            HRESULT hr = entry->createFactory(entry->createInstance, IID_IUnknown,
                                              reinterpret_cast<void**>(&factory));
            if (FAILED(hr))
                return hr;
            entry->factory.store(factory);
        }
    }
    // This adds the caller's reference; the entry keeps its own.
    return factory->QueryInterface(riid, out);
}

HRESULT CAddInModule::RegisterServer()
{
    for (CClassEntry* entry = m_classes; entry && entry->clsid; ++entry) {
        HRESULT hr = entry->updateRegistry(true);
        // The first failing class stops the loop: classes already registered stay, and the type
        // library is not registered.
        if (FAILED(hr))
            return hr;
        // Component categories: the table's routine names none for our classes.
    }
    return RegisterTypeLibFromModule(m_instance);
}

HRESULT CAddInModule::UnregisterServer()
{
    for (CClassEntry* entry = m_classes; entry && entry->clsid; ++entry) {
        HRESULT hr = entry->updateRegistry(false);
        if (FAILED(hr))
            return hr;
    }
    // Runs only after every class's entries were removed.
    return UnregisterTypeLibFromModule(m_instance);
}
