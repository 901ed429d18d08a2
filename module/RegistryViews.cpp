/*
 * Finds the access flag for the other registry view, probes HKCR paths through it, and names the
 * top-level HKCR keys kept per view.
 */
#include "module/RegistryViews.h"

REGSAM OtherRegistryView()
{
#ifdef _WIN64
    return KEY_WOW64_32KEY;
#else
    // On a 32-bit Windows KEY_WOW64_64KEY is ignored and would open our own view again.
    BOOL wow64 = FALSE;
    if (::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64)
        return KEY_WOW64_64KEY;
    return 0;
#endif
}

bool OtherViewHasClassesKey(const std::wstring& path)
{
    REGSAM view = OtherRegistryView();
    // Zero means there is no other view, so the probe reports absence without opening anything.
    if (view == 0)
        return false;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

bool IsPerViewClassesKey(const std::wstring& name)
{
    return ::lstrcmpiW(name.c_str(), L"CLSID") == 0 || ::lstrcmpiW(name.c_str(), L"Interface") == 0;
}
