#pragma once
// Who serves the barcode channel. Each cycle a client without a connection connects to the
// port server, or starts its process's own, or waits for the next cycle. The choice is a pure
// function of what the cycle has found so far; CElection does the connects, the start and the
// log lines, and hands the read thread a connected socket.
#include <cstdint>
#include <string>
#include "net/PeerCheck.h"
#include "portserver/SerialEntries.h"

class CLogFile;
class CSyncSock;
struct CKestoSettings;

enum class BindResult { NotTried, Bound, Taken };

// What one cycle has found so far.
struct ElectionFacts {
    bool stopRequested = false;
    bool connected = false;
    // SessionPorts=1 and the server that answered belongs to another session or user.
    bool serverRefused = false;
    int connectsTried = 0;
    // Morvik.cfg names at least one Com1..Com16 entry (looked at after the first connect failed).
    bool hasSerialEntries = false;
    // How starting this process's port server went.
    BindResult bind = BindResult::NotTried;
};

enum class ElectionChoice {
    Read,              // connected: the read thread takes over
    Connect,           // connect (again) to the server's address
    StartServer,       // nobody answers: this process starts the port server
    WaitUnconfigured,  // nobody answers and no serial port is named here: stay a client
    WaitPortHeld,      // the TCP port is bound by a program that does not answer
    WaitForeignServer, // the server that answered is another session's or user's: not ours
    Wait,              // try again next cycle
};

// No I/O. A stop request ends the election before anything else is started; a process with
// no serial entry never starts a server (its reader would find nothing, and the configured
// hosts would connect to it for nothing).
ElectionChoice DecideElection(const ElectionFacts& facts);

// Where a client finds a server that listens on `listenAddress`: every interface is reached
// through loopback, any other address only through itself.
std::string ServerAddressFor(const std::string& listenAddress);

// The TCP port of this process's barcode channel. With session ports a process in a remote
// session uses `port` + its session id (each session's hosts share a server of their own and
// the session's own scanner), and the console session keeps `port`; a sum beyond 65535 is no
// port at all (0), never a wrapped one that another session may have.
int32_t SessionTcpPort(int32_t port, bool sessionPorts, uint32_t sessionId, uint32_t consoleSessionId);
// The same for this process: its session and the console's as the system tells.
int32_t ThisProcessTcpPort(const CKestoSettings& settings);

class CElection {
public:
    // `entries` is what a port server started here reads (and what tells whether to start one).
    CElection(SerialEntrySource entries, CLogFile* log);

    // One cycle: true when `socket` is connected to a port server (another process's or this
    // one's, then held in the process's port server slot). Failed connects leave no socket.
    bool Elect(CSyncSock& socket, const CKestoSettings& settings);

private:
    BindResult StartPortServer(const CKestoSettings& settings);
    void Note(ElectionChoice choice, int32_t port);
    void NoteNoPort(int32_t port);
    void WriteLog(const char* line);

    SerialEntrySource m_entries;
    CLogFile* m_log;
    // One log line when an episode starts; the episode ends with a connection.
    bool m_unconfiguredNoted = false;
    bool m_portHeldNoted = false;
    bool m_foreignNoted = false;
    bool m_noPortNoted = false;
    // The process whose server was refused, for its log line.
    unsigned long m_foreignServer = 0;
    PeerVerdict m_foreignVerdict = PeerVerdict::Unknown;
};
