// Morvik.dll's entry point and its four exports.
#include <windows.h>
#include <objbase.h>
#include "addin/AddInSlots.h"
#include "addin/MorvikAddIn.h"
#include "module/ClassFactory.h"
#include "module/ClassTable.h"
#include "module/ComGuard.h"
#include "module/Module.h"
#include "module/Morvik_h.h"
#include "module/Registrar.h"
#include "module/ResourceIds.h"

namespace {
HRESULT UpdateMorvikAddInRegistry(bool registering)
{
    return UpdateRegistryFromResource(Module().GetInstance(), IDR_MORVIK_REGISTRY, registering);
}

CClassEntry g_classes[] = {
    {&CLSID_MorvikAddIn, UpdateMorvikAddInRegistry, CreateClassFactory, CreateMorvikAddIn, nullptr,
     NoDescription, NoCategories, NoStartupShutdown},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        Module().Init(g_classes, LIBID_MORVIKLib);
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        // The process is ending: its other threads are gone, perhaps inside our locks, and the
        // libraries we would call may be too. The system reclaims everything; touch nothing.
        if (reserved)
            return TRUE;
        // An unload while bound (a host that skipped Done and forced the unload): Done's
        // order, the client before the port server. The module lock keeps COM from getting
        // here while a client runs, so normally there is nothing left to stop.
        ComGuard([] {
            UnbindAddIn();
            return S_OK;
        });
        Module().Term();
    }
    return TRUE;
}

STDAPI DllCanUnloadNow()
{
    return Module().GetLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* out)
{
    return ComGuard([&] { return Module().GetClassObject(clsid, riid, out); });
}

STDAPI DllRegisterServer()
{
    return ComGuard([] { return Module().RegisterServer(); });
}

STDAPI DllUnregisterServer()
{
    return ComGuard([] { return Module().UnregisterServer(); });
}
