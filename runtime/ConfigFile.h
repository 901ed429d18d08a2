#pragma once
#include <cstdint>
#include <windows.h>

// Reader of the settings file, through the profile functions. The file beside the host's
// executable comes first; only when there is none, the installation's: beside Morvik.dll,
// else in the folder above it. With none at all, the path is the one beside the executable
// and every key reads as missing.
class CConfigFile {
public:
    enum Kind { KindInt = 0, KindString = 1 };
    enum class Origin { Program, Installation, NotFound };

    explicit CConfigFile(const char* name);
    // `dllPath`: the DLL whose installation counts; the one holding this code by default.
    // The device test names the DLL that the registration will load.
    CConfigFile(const char* name, const char* dllPath);
    virtual ~CConfigFile();

    // The platform's integer reading of the key, 0 when missing; always true.
    bool ReadInt(int32_t& value, const char* section, const char* key);
    // True only when the key exists and is not empty; longer values are cut to size - 1.
    bool ReadString(char* buffer, DWORD size, const char* section, const char* key);
    bool ReadEntry(void* out, DWORD size, const char* section, const char* key, int kind);

    const char* GetPath() const { return m_path; }
    Origin GetOrigin() const { return m_origin; }

private:
    char m_path[512];
    Origin m_origin = Origin::NotFound;
};
