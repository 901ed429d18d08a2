#pragma once
// A registry subtree as a set of lines, so tests compare whole trees at once:
//   "path"                  a key
//   "path [name] = text"    a string value ("[]" is the default value)
#include <windows.h>
#include <set>
#include <string>

using CRegLines = std::set<std::wstring>;

inline void DumpRegKey(HKEY key, const std::wstring& path, CRegLines& out)
{
    if (!path.empty())
        out.insert(path);
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameLength = 16384;
        BYTE data[4096];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS)
            break;
        std::wstring text;
        if (type == REG_SZ)
            text.assign(reinterpret_cast<const wchar_t*>(data), wcsnlen(reinterpret_cast<const wchar_t*>(data), dataSize / sizeof(wchar_t)));
        else
            text = L"<type " + std::to_wstring(type) + L">";
        out.insert(path + L" [" + std::wstring(name, nameLength) + L"] = " + text);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (::RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY subkey = nullptr;
        if (::RegOpenKeyExW(key, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS)
            continue;
        DumpRegKey(subkey, path.empty() ? name : path + L"\\" + name, out);
        ::RegCloseKey(subkey);
    }
}

// The subtree at root\path, named by `path`; empty when the key does not exist.
inline CRegLines DumpRegTree(HKEY root, const std::wstring& path)
{
    CRegLines out;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    DumpRegKey(key, path, out);
    ::RegCloseKey(key);
    return out;
}

inline bool RegKeyExists(HKEY root, const std::wstring& path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

// The default value of root\path, or "<missing>".
inline std::wstring RegDefaultText(HKEY root, const std::wstring& path, const wchar_t* name = nullptr)
{
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (::RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return data;
}
