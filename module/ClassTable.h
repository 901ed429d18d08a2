#pragma once
// One entry per class the module serves; the table ends with an entry whose CLSID is null.
#include <windows.h>
#include <unknwn.h>
#include <comcat.h>
#include <atomic>

// Makes an object (aggregated into `outer` when given) and asks it for `riid`.
using CInstanceCreator = HRESULT (*)(IUnknown* outer, REFIID riid, void** out);
// Makes the class factory that serves `creator`'s objects and asks it for `riid`.
using CFactoryCreator = HRESULT (*)(CInstanceCreator creator, REFIID riid, void** out);

struct CClassEntry {
    const CLSID* clsid;
    // Runs the class's registration script, registering (true) or removing (false).
    HRESULT (*updateRegistry)(bool registering);
    CFactoryCreator createFactory;
    CInstanceCreator createInstance;
    // The class factory, made on first request and kept until process detach.
    std::atomic<IUnknown*> factory;
    // Neither is used by the classes we serve; both yield nothing.
    const wchar_t* (*description)();
    const CATID* (*categories)(size_t* count);
    void (*startupShutdown)(bool starting);
};

// Table routines that a class without them uses.
const wchar_t* NoDescription();
const CATID* NoCategories(size_t* count);
void NoStartupShutdown(bool starting);
