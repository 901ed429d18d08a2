// Placeholder until the port server lands: listens nowhere, opens nothing.
#include "portserver/PortServer.h"

CPortServer::CPortServer(const char*, int32_t, CLogFile*) {}
CPortServer::~CPortServer() = default;
bool CPortServer::IsPortOpen() const { return false; }
