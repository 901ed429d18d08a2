/*
 * Follows the log file. The constructor first watches the folder and then records the file's
 * current size as the start offset. Each Poll re-arms the notification, reopens the file, and
 * reads from the offset to the current size in 4 KB chunks. The bytes go to a CLineSplitter that
 * keeps any partial line for the next call.
 */
#include "tools/host/LogTail.h"
#include "runtime/Handle.h"

namespace {
HANDLE OpenShared(const std::wstring& path)
{
    // Sharing read, write and delete lets the writer keep appending to the file, or rename it
    // away, while this handle is open.
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

ULONGLONG SizeOf(HANDLE file)
{
    LARGE_INTEGER size;
    // A failed size query yields 0.
    return ::GetFileSizeEx(file, &size) ? static_cast<ULONGLONG>(size.QuadPart) : 0;
}
}  // namespace

CLogTail::CLogTail(std::wstring path) : m_path(std::move(path))
{
    // Watched before the size is taken: a line written between the two is not missed.
    const size_t slash = m_path.find_last_of(L"\\/");
    // A path with no folder part is not watched, and Changed() stays null then.
    if (slash != std::wstring::npos) {
        HANDLE changes = ::FindFirstChangeNotificationW(
            m_path.substr(0, slash + 1).c_str(), FALSE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
        if (changes != INVALID_HANDLE_VALUE)
            m_changes = changes;
    }
    CHandle file(OpenShared(m_path));
    // If the file does not exist yet, the offset stays 0, so the whole file is read once it
    // appears.
    if (file)
        m_offset = SizeOf(file.Get());
}

CLogTail::~CLogTail()
{
    if (m_changes)
        ::FindCloseChangeNotification(m_changes);
}

std::vector<std::string> CLogTail::Poll()
{
    // Re-armed before the file is read: a change during the read signals again.
    if (m_changes && ::WaitForSingleObject(m_changes, 0) == WAIT_OBJECT_0)
        ::FindNextChangeNotification(m_changes);
    CHandle file(OpenShared(m_path));
    if (!file)
        return {};
    ULONGLONG size = SizeOf(file.Get());
    // A size below the offset means the file was restarted. Resetting the splitter drops any
    // partial line left from the old file.
    if (size < m_offset) {
        m_offset = 0;
        m_splitter.Reset();
    }
    std::vector<std::string> lines;
    char buffer[4096];
    while (m_offset < size) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(m_offset);
        // The read position is set on every pass. A failed seek or read, or a read of zero bytes,
        // stops the loop and leaves the rest for the next Poll.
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
