#pragma once
#include "net/SyncSock.h"

// One accepted client of the barcode channel. The concrete class decides what a new
// connection is and what happens right after a client is accepted.
class CServerConnection : public CSyncSock {
public:
    // A new connection of the same concrete class, without a socket.
    virtual CServerConnection* CreateConnection() = 0;
    // Called right after a client has been accepted into this object; a CSyncSockException
    // thrown here rejects the client.
    virtual void OnAccepted() = 0;
    // Kept for connection classes that want to see the end of a connection; never called.
    virtual void OnClosed() = 0;

    // The broadcaster's own mark: this client has been sent what the server broadcast before
    // it was registered. Touched by the broadcast thread only.
    bool IsCaughtUp() const { return m_caughtUp; }
    void SetCaughtUp(bool caughtUp) { m_caughtUp = caughtUp; }

private:
    bool m_caughtUp = false;
};

// Despite the name, the port server's end of one client's connection: the server only writes
// to it and leaves unread what the client sends.
class CClientConnection : public CServerConnection {
public:
    CServerConnection* CreateConnection() override;
    void OnAccepted() override;
    void OnClosed() override;
};
