#include "module/TypeLibRegistration.h"
#include <oleauto.h>
#include "module/ComPtr.h"

std::wstring DirectoryOfPath(const std::wstring& path)
{
    size_t at = path.find_last_of(L"\\/:");
    return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

std::wstring ReplaceExtension(const std::wstring& path, const wchar_t* extension)
{
    size_t dot = path.find_last_of(L'.');
    size_t directoryEnd = path.find_last_of(L"\\/:");
    if (dot == std::wstring::npos || (directoryEnd != std::wstring::npos && dot < directoryEnd))
        return path + extension;
    return path.substr(0, dot) + extension;
}

namespace {
HRESULT LoadModuleTypeLib(HINSTANCE module, CComRef<ITypeLib>& typeLib, std::wstring& loadedFrom)
{
    wchar_t name[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(module, name, MAX_PATH);
    if (length == 0)
        return HRESULT_FROM_WIN32(::GetLastError());
    // A name cut to the buffer is useless for loading and for the registry alike.
    if (length >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    loadedFrom.assign(name, length);
    HRESULT hr = ::LoadTypeLibEx(loadedFrom.c_str(), REGKIND_NONE, typeLib.Put());
    if (FAILED(hr)) {
        loadedFrom = ReplaceExtension(loadedFrom, L".tlb");
        hr = ::LoadTypeLibEx(loadedFrom.c_str(), REGKIND_NONE, typeLib.Put());
    }
    return hr;
}
}

HRESULT RegisterTypeLibFromModule(HINSTANCE module)
{
    CComRef<ITypeLib> typeLib;
    std::wstring path;
    HRESULT hr = LoadModuleTypeLib(module, typeLib, path);
    if (FAILED(hr))
        return hr;
    std::wstring helpDir = DirectoryOfPath(path);
    return ::RegisterTypeLib(typeLib.Get(), &path[0], helpDir.empty() ? nullptr : &helpDir[0]);
}

HRESULT UnregisterTypeLibFromModule(HINSTANCE module)
{
    CComRef<ITypeLib> typeLib;
    std::wstring path;
    HRESULT hr = LoadModuleTypeLib(module, typeLib, path);
    if (FAILED(hr))
        return hr;
    TLIBATTR* attr = nullptr;
    hr = typeLib->GetLibAttr(&attr);
    if (FAILED(hr))
        return hr;
    TLIBATTR copy = *attr;
    typeLib->ReleaseTLibAttr(attr);
    return ::UnRegisterTypeLib(copy.guid, copy.wMajorVerNum, copy.wMinorVerNum, copy.lcid, copy.syskind);
}
