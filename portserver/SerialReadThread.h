#pragma once
#include <cstddef>
#include <cstdint>
#include "portserver/BarcodeLine.h"
#include "portserver/SerialPort.h"
#include "runtime/Thread.h"

class CPortServer;

// Reads one serial port byte by byte and hands every completed barcode to the port server.
class CSerialReadThread : public CPeriodicThread, public CSerialPort {
public:
    static constexpr int32_t PeriodMs = 500;

    explicit CSerialReadThread(const char* settings);
    ~CSerialReadThread() override;

    // Set by the server before the thread starts.
    void SetServer(CPortServer* server) { m_server = server; }
    void Step() override;

private:
    CPortServer* m_server = nullptr;
    CBarcodeLine m_line;
};
