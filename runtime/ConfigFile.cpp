/*
 * Finds the settings file once, at construction, and reads its keys through the profile functions.
 * The file beside the executable wins. Otherwise each InstallationFilePaths candidate is tried in
 * order. If none is found, m_path keeps the path beside the executable and m_origin stays
 * NotFound.
 */
#include "runtime/ConfigFile.h"
#include <string>
#include "runtime/ModulePath.h"

namespace {
bool IsFile(const char* path)
{
    DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}
}

CConfigFile::CConfigFile(const char* name) : CConfigFile(name, nullptr)
{
}

CConfigFile::CConfigFile(const char* name, const char* dllPath)
{
    BuildModulePath(m_path, sizeof m_path, name);
    if (IsFile(m_path)) {
        m_origin = Origin::Program;
        return;
    }
    const std::string dll = dllPath ? dllPath : ThisDllPath();
    for (const std::string& path : InstallationFilePaths(dll, name)) {
        // A candidate that would not fit in m_path with its terminator is skipped rather than cut.
        if (path.size() < sizeof m_path && IsFile(path.c_str())) {
            path.copy(m_path, path.size());
            m_path[path.size()] = '\0';
            m_origin = Origin::Installation;
            return;
        }
    }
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
    // n is 0 for a missing or empty key; a value too long for the buffer is cut, and the count
    // returned is then size - 1.
    return n > 0 && n <= size;
}
