#pragma once
// Registration of the type library the module carries as its "TYPELIB" resource 1.
#include <windows.h>
#include <string>

// The directory part of a path: up to and including its last '\', '/' or ':' (empty if none).
std::wstring DirectoryOfPath(const std::wstring& path);
// The path with its extension replaced by `extension` (appended when the name has none).
std::wstring ReplaceExtension(const std::wstring& path, const wchar_t* extension);

// Loads the library from the module file, or from the ".tlb" beside it, and registers it under
// the path it was loaded from, with that path's directory as the help directory.
HRESULT RegisterTypeLibFromModule(HINSTANCE module);
// Loads the library the same way and unregisters exactly its LIBID, version, LCID and SYSKIND.
HRESULT UnregisterTypeLibFromModule(HINSTANCE module);
