/*
 * Builds the exception's single message line, cutting it to fit the buffer.
 */
#include "net/SyncSockException.h"
#include <cstdio>

CSyncSockException::CSyncSockException(const char* where, const char* text)
{
    std::snprintf(m_message, sizeof m_message, "Error (%s): %s", where, text);
}
