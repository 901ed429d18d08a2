#pragma once
// API placeholder: the port server. Constructor throws CSyncSockException when the listening
// socket cannot be made, CThread::Exception when a thread cannot start; a serial port that
// does not open throws nothing (IsPortOpen is false).
#include <cstdint>

class CLogFile;

class CPortServer {
public:
    CPortServer(const char* settings, int32_t tcpPort, CLogFile* log);
    virtual ~CPortServer();
    bool IsPortOpen() const;
};
