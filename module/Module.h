#pragma once
// The module object: one per process, built by static initialisation. It counts what keeps the
// DLL loaded, knows its own instance handle, its class table and its type library, and runs
// the termination callbacks at process detach.
#include <windows.h>
#include <vector>
#include "runtime/Handle.h"

struct CClassEntry;

class CAddInModule {
public:
    CAddInModule();
    CAddInModule(const CAddInModule&) = delete;
    CAddInModule& operator=(const CAddInModule&) = delete;

    // Process attach: the class table (ended by an entry without CLSID) and the LIBID.
    void Init(CClassEntry* classes, const GUID& libid);
    // Process detach: drops the cached class factories, runs the termination callbacks.
    void Term();

    // Objects, held class factories and LockServer keep the module loaded.
    LONG Lock() { return ::InterlockedIncrement(&m_lockCount); }
    LONG Unlock() { return ::InterlockedDecrement(&m_lockCount); }
    LONG GetLockCount() const { return m_lockCount; }

    // The image this code is linked into: the DLL, or a test program linking the code.
    HINSTANCE GetInstance() const { return m_instance; }
    CClassEntry* GetClasses() const { return m_classes; }
    const GUID& GetLibId() const { return m_libid; }

    CRITICAL_SECTION* FactoryLock() { return m_factoryLock.Get(); }
    CRITICAL_SECTION* TypeInfoLock() { return m_typeInfoLock.Get(); }

    using TermCallback = void (*)(void* context);
    void AddTermCallback(TermCallback callback, void* context);

    // The module's four entry points, over the class table.
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** out);
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    volatile LONG m_lockCount = 0;
    HINSTANCE m_instance;
    CClassEntry* m_classes = nullptr;
    GUID m_libid = GUID_NULL;
    CCriticalSection m_factoryLock;
    CCriticalSection m_typeInfoLock;
    std::vector<std::pair<TermCallback, void*>> m_termCallbacks;
};

CAddInModule& Module();
