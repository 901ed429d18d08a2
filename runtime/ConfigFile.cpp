#include "runtime/ConfigFile.h"
#include "runtime/ModulePath.h"

CConfigFile::CConfigFile(const char* name)
{
    BuildModulePath(m_path, sizeof m_path, name);
}

CConfigFile::~CConfigFile() = default;

bool CConfigFile::ReadInt(int32_t& value, const char* section, const char* key)
{
    return ReadEntry(&value, sizeof value, section, key, KindInt);
}

bool CConfigFile::ReadString(char* buffer, DWORD size, const char* section, const char* key)
{
    return ReadEntry(buffer, size, section, key, KindString);
}

bool CConfigFile::ReadEntry(void* out, DWORD size, const char* section, const char* key, int kind)
{
    if (kind == KindInt) {
        *static_cast<int32_t*>(out) = static_cast<int32_t>(::GetPrivateProfileIntA(section, key, 0, m_path));
        return true;
    }
    if (size == 0)
        return false;
    char* buffer = static_cast<char*>(out);
    buffer[0] = '\0';
    DWORD n = ::GetPrivateProfileStringA(section, key, "", buffer, size, m_path);
    return n > 0 && n <= size;
}
