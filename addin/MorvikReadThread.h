#pragma once
#include <cstdint>
#include "addin/BarcodeFraming.h"
#include "net/SyncSock.h"
#include "portserver/Channel.h"
#include "runtime/Thread.h"

struct CKestoSettings;
class CMorvikClient;

// The client end of the local barcode channel: the thread object is itself the channel socket.
// Each cycle makes sure it is connected to a port server on 127.0.0.1 (starting the
// process's own when none answers), sends the handshake and receives barcodes into the
// client's queue.
class CMorvikReadThread : public CPeriodicThread, public CSyncSock {
public:
    static constexpr int32_t PeriodMs = 500;
        static constexpr int32_t SendSeconds = 10;
    static constexpr int32_t ReceiveSeconds = 10;
    static constexpr int32_t ReceiveSize = static_cast<int32_t>(Channel::MaxBarcode);

    explicit CMorvikReadThread(CMorvikClient& client);
    ~CMorvikReadThread() override;

    void Step() override;

private:
    void Cycle();
    bool ConnectToServer();
    bool StartPortServerAndConnect(const CKestoSettings& settings);
    // One log line when a foreign program starts holding the TCP port, one when that ends.
    void NoteTcpPortHeld(int32_t port);
    void NoteTcpPortFree(int32_t port);
    void ConnectLocal(int32_t port);

    CMorvikClient& m_client;
    CBarcodeFraming m_framing;
    char m_buffer[ReceiveSize + 1];
    bool m_tcpPortHeld = false;
};
