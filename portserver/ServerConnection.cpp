#include "portserver/ServerConnection.h"

CServerConnection* CClientConnection::CreateConnection()
{
    return new CClientConnection;
}

void CClientConnection::OnAccepted()
{
}

void CClientConnection::OnClosed()
{
}
