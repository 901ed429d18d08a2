#pragma once
// What the tests of the built Morvik.dll share: where it is, its copies under drive C:, and
// running regsvr32 and cscript on them.
#include <windows.h>
#include <string>

constexpr wchar_t ClassKey[] = L"CLSID\\{50C03833-922D-494B-B0E0-7BBF735A4D09}";
constexpr wchar_t TypeLibKey[] = L"TypeLib\\{EF31AD15-45EB-4F3A-B13E-E0052417AD6D}";
constexpr wchar_t InterfaceKey[] = L"Interface\\{8A883CF4-AEEC-4D84-ABF5-816220C325D3}";

// The DLL as the build made it (MORVIK_BINARY_DIR\module\Morvik.dll).
std::wstring BuiltDllPath();
// The copy these tests register and leave registered, and one in a directory with a quote.
std::wstring StableDllPath();
std::wstring QuotedDllPath();
// Copies the built DLL to `path`, making its directory.
bool CopyBuiltDll(const std::wstring& path);

// Runs a command line and returns its exit code (~0u when it cannot run or does not end).
DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);
// regsvr32 /s [/u] "dll": 0 on success.
DWORD Regsvr32(const std::wstring& dll, bool unregister = false);
// A program of the Windows system directory.
std::wstring SystemProgram(const wchar_t* name);
