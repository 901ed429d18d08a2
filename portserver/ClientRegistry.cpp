/*
 * Keeps the owned connections in a vector of unique pointers and mirrors the front entry in the
 * atomic m_first, so the first slot can be read without the lock. Add, Remove and DeleteAll each
 * leave m_first equal to the front entry, or null when the vector is empty.
 */
#include "portserver/ClientRegistry.h"
#include <algorithm>

namespace {
auto Refers(const CServerConnection* connection)
{
    return [connection](const std::unique_ptr<CServerConnection>& entry) { return entry.get() == connection; };
}
}

CClientRegistry::~CClientRegistry()
{
    DeleteAll();
}

void CClientRegistry::Add(CServerConnection* connection)
{
    // Owned entries are unique: a connection added twice would be destroyed twice.
    if (!connection || std::any_of(m_connections.begin(), m_connections.end(), Refers(connection)))
        return;
    std::unique_ptr<CServerConnection> owned(connection);
    m_connections.push_back(std::move(owned));
    if (m_connections.size() == 1)
        m_first = connection;
}

void CClientRegistry::Remove(CServerConnection* connection)
{
    auto it = std::find_if(m_connections.begin(), m_connections.end(), Refers(connection));
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    // Taken from the front again: removing the front entry makes the next one first, and removing
    // any other changes nothing.
    m_first = m_connections.empty() ? nullptr : m_connections.front().get();
}

void CClientRegistry::DeleteAll()
{
    m_first = nullptr;
    // Reverse order of registration, the first slot last.
    while (!m_connections.empty())
        m_connections.pop_back();
}
