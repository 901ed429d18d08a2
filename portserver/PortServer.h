#pragma once
// The port server: owns one serial port, listens on the barcode channel's TCP port and sends
// every barcode the port delivers to every connected client. The constructor throws
// CSyncSockException when the listening socket cannot be made, CThread::Exception when a
// thread cannot start; a serial port that does not open throws nothing (IsPortOpen is false).
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include "portserver/Channel.h"
#include "runtime/Handle.h"

class CBroadcastThread;
class CListenServer;
class CLogFile;
class CSerialReadThread;
class CServerConnection;

class CPortServer {
public:
    CPortServer(const char* settings, int32_t tcpPort, CLogFile* log);
    // `firstSlot` decides the connection class of every client (CreateConnection).
    CPortServer(const char* settings, int32_t tcpPort, CLogFile* log, std::unique_ptr<CServerConnection> firstSlot);
    virtual ~CPortServer();
    CPortServer(const CPortServer&) = delete;
    CPortServer& operator=(const CPortServer&) = delete;

    bool IsPortOpen() const;

    // Appends a copy of the barcode to the queue. Called by the serial reader.
    void PushBarcode(const char* text);
    // The oldest barcode, moved into the send buffer (cut to 1023 characters), or null when
    // the queue is empty. Called by the broadcaster only.
    const char* PopBarcode();

    // Diagnostics and tests: registered connections that have a socket; queued barcodes.
    size_t CountConnections();
    size_t CountQueued();

private:
    std::list<std::string> m_queue;
    CCriticalSection m_queueLock;
    // Held by pointer, so this header needs only their names; the destructor ends them in the
    // order the shutdown needs.
    std::unique_ptr<CSerialReadThread> m_reader;
    std::unique_ptr<CBroadcastThread> m_broadcaster;
    std::unique_ptr<CListenServer> m_listener;
    char m_sendBuffer[Channel::BarcodeBufferSize] = {};
};
