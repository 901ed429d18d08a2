#pragma once
// The port server: listens on the barcode channel's TCP port, finds and reads a serial port
// and sends every barcode the port delivers to every connected client. The listening socket
// comes first: the process that listens is always the one whose reader holds the serial port,
// and a TCP port taken by another program costs no serial open at all. The constructor throws
// CSyncSockException when the listening socket cannot be made, CThread::Exception when a
// thread cannot start; the serial port is looked for afterwards, by the reader, until it opens.
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include "net/PeerCheck.h"
#include "portserver/Channel.h"
#include "portserver/SerialEntries.h"
#include "runtime/BarcodeEncoding.h"
#include "runtime/Handle.h"

class CBroadcastThread;
class CListenServer;
class CLogFile;
class CSerialReadThread;
class CServerConnection;
class CServerProcessMark;

struct PortServerOptions {
    int32_t tcpPort = Channel::DefaultPort;
    // A dotted IPv4 address; "0.0.0.0" is every interface.
    std::string listenAddress = Channel::LoopbackAddress;
    // Every stage works on its input at once instead of on its 500 ms period.
    bool fastDelivery = false;
    // GS (0x1D) stays inside a barcode: GS1 codes arrive whole.
    bool keepGroupSeparator = false;
    // Every configured serial port that opens is read, not only the first.
    bool readAllPorts = false;
    // Which bytes a barcode may hold (Encoding of Morvik.cfg).
    BarcodeEncoding encoding = BarcodeEncoding::Legacy;
    // SessionPorts=1: only clients of this process's session and user are served, as the
    // look-ups tell (empty: the system's own).
    bool ownSessionOnly = false;
    PeerLookups peerLookups;
    // How long a client whose process the TCP table does not name waits for it before it is
    // refused; 0: the listener's own (half a second).
    DWORD unknownOwnerWaitMs = 0;
    // The serial port is opened at once but read only this long after the server started
    // (-1: the mode's own grace below). A new server is mostly a takeover: the hosts that were
    // clients of the one that ended reconnect meanwhile, and what is scanned in between waits
    // in the serial driver's buffer, so each of them gets every barcode this server reads,
    // once, and a host that starts later none read before it connected.
    int32_t readGraceMs = -1;
    // Fast hosts are back within tens of milliseconds (measured under Wine on a loaded machine:
    // 7 to 230 ms, once 680 ms); paced ones on their next 500 ms cycle. Each with room for a
    // busy till.
    static constexpr DWORD FastReadGraceMs = 1000;
    static constexpr DWORD PacedReadGraceMs = 2000;
    DWORD ReadGrace() const
    {
        return readGraceMs >= 0 ? static_cast<DWORD>(readGraceMs) : fastDelivery ? FastReadGraceMs : PacedReadGraceMs;
    }
    // The broadcaster's step period and its write deadline per client; 0: its own (500 ms and
    // 10 s). Tests set them to see a deadline without waiting 10 s, or a period long enough to
    // tell a step taken at once from one taken on the period.
    DWORD broadcastPeriodMs = 0;
    DWORD writeDeadlineMs = 0;
};

class CPortServer {
public:
    // Queued barcodes beyond this drop the oldest: a minute of line noise must not grow the
    // queue (and the time to drain it) without end.
    static constexpr size_t MaxQueued = 1000;
    // Drops count as one overflow episode until the queue has overflowed no more for this long.
    static constexpr DWORD OverflowQuietMs = 1000;

    // `log` may be null. `firstSlot` decides the connection class of every client
    // (CreateConnection); without it, the channel's own.
    CPortServer(SerialEntrySource entries, const PortServerOptions& options, CLogFile* log);
    CPortServer(SerialEntrySource entries, const PortServerOptions& options, CLogFile* log,
                std::unique_ptr<CServerConnection> firstSlot);
    // One fixed serial entry, loopback, paced, read without a grace.
    CPortServer(const char* settings, int32_t tcpPort, CLogFile* log);
    CPortServer(const char* settings, int32_t tcpPort, CLogFile* log, std::unique_ptr<CServerConnection> firstSlot);
    virtual ~CPortServer();
    CPortServer(const CPortServer&) = delete;
    CPortServer& operator=(const CPortServer&) = delete;

    // Stops every worker, closes the serial port and every connection; the destructor does
    // it too. Safe to call again.
    void Shutdown();
    // After Shutdown: whether a worker had to be terminated instead of ending by itself.
    bool WorkerWasTerminated() const;

    // True while the reader has a serial port open; readable from any thread.
    bool IsPortOpen() const;

    // Appends a copy of the barcode to the queue, dropping the oldest when it is full; wakes
    // the broadcaster. Called by the serial reader. Never throws.
    void PushBarcode(const char* text);
    // The oldest barcode, moved into the send buffer (cut to 1023 characters), or null when
    // the queue is empty. Called by the broadcaster only.
    const char* PopBarcode();
    // Writes the log line of an overflow episode that has ended. Returns the milliseconds
    // until the episode going on ends unless more is dropped (INFINITE: none goes on). Called
    // by the broadcaster.
    DWORD ReportDrops();

    // Diagnostics and tests: registered connections that are served; queued barcodes.
    size_t CountConnections();
    size_t CountQueued();

private:
    void LogDrops(size_t dropped);

    std::deque<std::string> m_queue;
    size_t m_dropped = 0;
    ULONGLONG m_lastDropTick = 0;
    CCriticalSection m_queueLock;
    CLogFile* m_log;
    bool m_fast;
    bool m_shutDown = false;
    // Held by pointer, so this header needs only their names; the destructor ends them in the
    // order the shutdown needs.
    std::unique_ptr<CSerialReadThread> m_reader;
    std::unique_ptr<CBroadcastThread> m_broadcaster;
    std::unique_ptr<CListenServer> m_listener;
    std::unique_ptr<CServerProcessMark> m_mark;  // names this process once it listens
    char m_sendBuffer[Channel::BarcodeBufferSize] = {};
};
