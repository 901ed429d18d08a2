#pragma once
#include <cstdint>
#include <windows.h>

// Reader of the settings file beside the host's executable, through the profile functions.
class CConfigFile {
public:
    enum Kind { KindInt = 0, KindString = 1 };

    explicit CConfigFile(const char* name);
    virtual ~CConfigFile();

    // The platform's integer reading of the key, 0 when missing; always true.
    bool ReadInt(int32_t& value, const char* section, const char* key);
    // True only when the key exists and is not empty; longer values are cut to size - 1.
    bool ReadString(char* buffer, DWORD size, const char* section, const char* key);
    bool ReadEntry(void* out, DWORD size, const char* section, const char* key, int kind);

    const char* GetPath() const { return m_path; }

private:
    char m_path[512];
};
