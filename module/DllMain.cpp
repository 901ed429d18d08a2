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
        // Every worker holds a reference to the module until its last instruction, so no
        // worker runs by the time detach comes (a host that frees the library while bound
        // only drops its own reference): nothing here waits for a thread under the loader
        // lock. What is left is freed in Done's order, the client before the port server.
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
