#pragma once
#include "portserver/ServerConnection.h"
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>
#include "runtime/Handle.h"

// The connections of the barcode channel, in the order they were registered; owns them.
// The first entry is the first slot: registered with the server, never removed while it
// runs, reused whenever its socket has been closed.
// Callers hold the lock around Add, Remove, DeleteAll and the walk by position.
class CClientRegistry {
public:
    CClientRegistry() = default;
    virtual ~CClientRegistry();
    CClientRegistry(const CClientRegistry&) = delete;
    CClientRegistry& operator=(const CClientRegistry&) = delete;

    // Takes ownership; a connection that is already registered is not added again.
    void Add(CServerConnection* connection);
    // Removes the entry that refers to the connection and destroys it.
    void Remove(CServerConnection* connection);
    void DeleteAll();

    size_t Count() const { return m_connections.size(); }
    CServerConnection* At(size_t position) const { return m_connections[position].get(); }
    // The first slot, readable without the lock: it changes only while the accept thread is
    // stopped.
    CServerConnection* First() const { return m_first.load(); }

    CRITICAL_SECTION* Lock() { return m_lock.Get(); }
    // Auto-reset: set when a watched connection can be read or written or its peer closed,
    // and when a client is added. The broadcaster's wait consumes it; whatever happens during
    // the round that follows sets it again.
    HANDLE Activity() const { return m_activity.Get(); }
    void SignalActivity() const { m_activity.Set(); }

private:
    std::vector<std::unique_ptr<CServerConnection>> m_connections;
    std::atomic<CServerConnection*> m_first{nullptr};
    CCriticalSection m_lock;
    CEvent m_activity{false, false};
};
