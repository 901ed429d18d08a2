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

// The key of one library version under HKCR, as the platform writes it: "TypeLib\{guid}\1.0".
std::wstring TypeLibVersionKey(const TLIBATTR& attr)
{
    wchar_t guid[40];
    ::StringFromGUID2(attr.guid, guid, 40);
    wchar_t version[32];
    ::wsprintfW(version, L"%x.%x", attr.wMajorVerNum, attr.wMinorVerNum);
    return std::wstring(L"TypeLib\\") + guid + L"\\" + version;
}

std::wstring SysKindKey(const TLIBATTR& attr, SYSKIND kind)
{
    wchar_t lcid[16];
    ::wsprintfW(lcid, L"%lx", static_cast<unsigned long>(attr.lcid));
    return TypeLibVersionKey(attr) + L"\\" + lcid + (kind == SYS_WIN64 ? L"\\win64" : L"\\win32");
}

std::wstring ReadDefaultText(const std::wstring& path)
{
    wchar_t text[MAX_PATH + 1] = {};
    LONG size = sizeof text - sizeof(wchar_t);
    if (::RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), text, &size) != ERROR_SUCCESS)
        return std::wstring();
    return text;
}

// The TypeLib key is one for both registry views: a 32-bit and a 64-bit DLL registered side by
// side each add their own "win32" or "win64" entry below it.
bool ReadOtherBitnessPath(const TLIBATTR& attr, std::wstring& path)
{
    if (attr.syskind != SYS_WIN32 && attr.syskind != SYS_WIN64)
        return false;
    path = ReadDefaultText(SysKindKey(attr, attr.syskind == SYS_WIN64 ? SYS_WIN32 : SYS_WIN64));
    return !path.empty();
}

LONG DeleteTreeIfThere(const std::wstring& path)
{
    LONG r = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
    return r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : r;
}

// What the platform's unregistration would do to our bitness alone: its own entry, and the
// interface keys of the library in our registry view. The platform's own call is of no use
// here: it also deletes the interface keys of the other view, which the other DLL still needs.
// The help directory returns to the remaining DLL's, as if it had registered last.
HRESULT UnregisterOwnBitness(ITypeLib* typeLib, const TLIBATTR& attr, const std::wstring& otherPath)
{
    LONG r = DeleteTreeIfThere(SysKindKey(attr, attr.syskind));
    if (r != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(r);
    wchar_t libid[40];
    ::StringFromGUID2(attr.guid, libid, 40);
    for (UINT i = 0, count = typeLib->GetTypeInfoCount(); i < count; ++i) {
        CComRef<ITypeInfo> info;
        if (FAILED(typeLib->GetTypeInfo(i, info.Put())))
            continue;
        TYPEATTR* typeAttr = nullptr;
        if (FAILED(info->GetTypeAttr(&typeAttr)))
            continue;
        GUID iid = typeAttr->guid;
        bool isInterface = typeAttr->typekind == TKIND_INTERFACE || typeAttr->typekind == TKIND_DISPATCH;
        info->ReleaseTypeAttr(typeAttr);
        if (!isInterface)
            continue;
        wchar_t text[40];
        ::StringFromGUID2(iid, text, 40);
        std::wstring key = std::wstring(L"Interface\\") + text;
        // Only an interface key that names this library is ours to remove.
        if (::lstrcmpiW(ReadDefaultText(key + L"\\TypeLib").c_str(), libid) != 0)
            continue;
        r = DeleteTreeIfThere(key);
        if (r != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(r);
    }
    std::wstring helpDir = DirectoryOfPath(otherPath);
    r = ::RegSetValueW(HKEY_CLASSES_ROOT, (TypeLibVersionKey(attr) + L"\\HELPDIR").c_str(), REG_SZ,
                       helpDir.c_str(), static_cast<DWORD>(helpDir.size() * sizeof(wchar_t)));
    return HRESULT_FROM_WIN32(r);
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
    std::wstring otherPath;
    if (ReadOtherBitnessPath(copy, otherPath))
        return UnregisterOwnBitness(typeLib.Get(), copy, otherPath);
    return ::UnRegisterTypeLib(copy.guid, copy.wMajorVerNum, copy.wMinorVerNum, copy.lcid, copy.syskind);
}
