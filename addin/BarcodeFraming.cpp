/*
 * Splits each received chunk at NULs; an unterminated remainder waits in m_tail across Feed calls
 * until a NUL or the MaxText cap completes it.
 */
#include "addin/BarcodeFraming.h"
#include <cstring>

std::vector<std::string> CBarcodeFraming::Feed(const char* data, size_t size)
{
    std::vector<std::string> texts;
    const char* end = data + size;
    while (data < end) {
        size_t room = MaxText - m_tail.size();
        size_t left = static_cast<size_t>(end - data);
        // Searching only the room left cuts a text with no NUL at exactly MaxText bytes.
        const char* nul = static_cast<const char*>(std::memchr(data, '\0', left < room ? left : room));
        if (nul) {
            m_tail.append(data, nul);
            data = nul + 1;
        } else if (left >= room) {
            m_tail.append(data, room);
            data += room;
        } else {
            m_tail.append(data, left);
            break;
        }
        if (!m_tail.empty())
            texts.push_back(std::move(m_tail));
        m_tail.clear();
    }
    return texts;
}
