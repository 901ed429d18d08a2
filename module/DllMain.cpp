// Morvik.dll's entry point and its four exports.
#include <windows.h>
#include <objbase.h>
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

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        Module().Init(g_classes, LIBID_MORVIKLib);
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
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
