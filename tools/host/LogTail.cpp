#include "tools/host/LogTail.h"
#include "runtime/Handle.h"

namespace {
HANDLE OpenShared(const std::wstring& path)
{
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

ULONGLONG SizeOf(HANDLE file)
{
    LARGE_INTEGER size;
    return ::GetFileSizeEx(file, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}
}  // namespace

CLogTail::CLogTail(std::wstring path) : m_path(std::move(path))
{
    CHandle file(OpenShared(m_path));
    if (file)
        m_offset = SizeOf(file.Get());
}

std::vector<std::string> CLogTail::Poll()
{
    CHandle file(OpenShared(m_path));
    if (!file)
        return {};
    ULONGLONG size = SizeOf(file.Get());
    if (size < m_offset) {
        m_offset = 0;
        m_splitter.Reset();
    }
    std::vector<std::string> lines;
    char buffer[4096];
    while (m_offset < size) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(m_offset);
        if (!::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN))
            break;
        DWORD read = 0;
        if (!::ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr) || read == 0)
            break;
        m_offset += read;
        std::vector<std::string> more = m_splitter.Feed(buffer, read);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
}
