#pragma once
// Carries a parsed registration script out against the registry.
#include <windows.h>
#include <functional>
#include <string>
#include <vector>
#include "module/RegScript.h"

// The registry calls the executor makes (results are Win32 error codes). Tests derive from it
// to make one call fail.
class CRegistryOps {
public:
    virtual ~CRegistryOps() = default;
    virtual LONG CreateKey(HKEY parent, const std::wstring& name, HKEY* out);
    virtual LONG OpenKey(HKEY parent, const std::wstring& name, HKEY* out);
    virtual LONG CloseKey(HKEY key);
    // An empty name sets the key's default value.
    virtual LONG SetString(HKEY key, const std::wstring& name, const std::wstring& text);
    virtual LONG DeleteValue(HKEY key, const std::wstring& name);
    virtual LONG CountSubkeys(HKEY key, DWORD* count);
    // Deletes a key that has no subkeys.
    virtual LONG DeleteKey(HKEY parent, const std::wstring& name);
    // Deletes a key with everything below it.
    virtual LONG DeleteTree(HKEY parent, const std::wstring& name);
};

// The key a root name ("HKCR", ...) stands for, or null when the root is not to be touched.
using CRegRoots = std::function<HKEY(const std::wstring& root)>;
// The real roots: HKCR is HKEY_CLASSES_ROOT and so on.
HKEY StandardRegRoot(const std::wstring& root);

// Registration creates keys and writes values; a key marked ForceRemove is deleted whole
// first. A top-level key whose registration fails part way is removed again before the
// failure is returned. Removal deletes the script's named values and every key not marked
// NoRemove once it has no subkeys left; a ForceRemove key goes whole. Registry failures come
// back as HRESULT_FROM_WIN32.
HRESULT ApplyRegScript(const CRegScript& script, bool registering, const CRegRoots& roots,
                       CRegistryOps& ops);

// Whether the other registry view holds a key, by its path under HKCR.
using COtherViewProbe = std::function<bool(const std::wstring& path)>;

// The script's class servers: "CLSID\<name>\InprocServer32" for every key under HKCR's CLSID.
std::vector<std::wstring> ScriptClassServers(const CRegScript& script);
// The part of the script that each registry view keeps for itself: HKCR's CLSID and Interface
// keys; other roots stay whole.
CRegScript PerViewPart(const CRegScript& script);

// Text to registry: variables replaced, then parsed, then applied. A script that cannot be
// expanded or parsed gives DISP_E_EXCEPTION and touches nothing. A removal while `otherView`
// still holds one of the script's class servers removes only the per-view part: the other
// bitness's DLL still needs the shared keys.
HRESULT RunRegScript(const std::wstring& text, const CRegVariables& variables, bool registering,
                     const CRegRoots& roots, CRegistryOps& ops,
                     const COtherViewProbe& otherView = COtherViewProbe());

// Runs the script of a module's "REGISTRY" resource with %MODULE% standing for the module's
// file name; a removal asks the other registry view (see RegistryViews.h).
HRESULT UpdateRegistryFromResource(HINSTANCE module, UINT resourceId, bool registering);
