/*
 * Decides, each cycle, how a client reaches the barcode channel's port server. Elect loops: it
 * gathers facts (stop request, connects tried, serial entries, bind result, peer verdict), lets
 * the pure DecideElection pick the next step, and then connects, starts this process's server in
 * the shared port server slot, or logs and gives up. The session port and the server address are
 * derived once per call. Note's flags keep each waiting episode to one log line until a connection
 * ends it.
 */
#include "addin/Election.h"
#include <cstdio>
#include <memory>
#include "addin/AddInSlots.h"
#include "net/PeerCheck.h"
#include "net/SockAddr.h"
#include "net/SyncSock.h"
#include "portserver/Channel.h"
#include "portserver/PortServer.h"
#include "runtime/ConfigFile.h"
#include "runtime/LogFile.h"
#include "runtime/Settings.h"
#include "runtime/Thread.h"

ElectionChoice DecideElection(const ElectionFacts& facts)
{
    if (facts.stopRequested)
        return ElectionChoice::Wait;
    // The order matters: a refused server also sets connected, so the refusal must be checked
    // first.
    if (facts.serverRefused)
        return ElectionChoice::WaitForeignServer;
    if (facts.connected)
        return ElectionChoice::Read;
    if (facts.connectsTried == 0)
        return ElectionChoice::Connect;
    // A typical cycle: Connect fails; with entries, StartServer follows; Bound or Taken gives one
    // more Connect; if that fails too, Bound ends in Wait and Taken in WaitPortHeld.
    if (facts.bind == BindResult::NotTried)
        return facts.hasSerialEntries ? ElectionChoice::StartServer : ElectionChoice::WaitUnconfigured;
    // Bound: connect to the new server. Taken: another host bound it a moment ago.
    if (facts.connectsTried == 1)
        return ElectionChoice::Connect;
    return facts.bind == BindResult::Taken ? ElectionChoice::WaitPortHeld : ElectionChoice::Wait;
}

std::string ServerAddressFor(const std::string& listenAddress)
{
    if (listenAddress.empty() || listenAddress == "0.0.0.0")
        return Channel::LoopbackAddress;
    return listenAddress;
}

int32_t SessionTcpPort(int32_t port, bool sessionPorts, uint32_t sessionId, uint32_t consoleSessionId)
{
    if (!sessionPorts || sessionId == consoleSessionId)
        return port;
    // The sum is taken in 64 bits so a large session id cannot overflow: port 5000 in session 3
    // gives 5003, while port 65000 in session 600 gives 65600 and so 0.
    const int64_t sum = static_cast<int64_t>(port) + sessionId;
    return sum <= 65535 ? static_cast<int32_t>(sum) : 0;
}

int32_t ThisProcessTcpPort(const CKestoSettings& settings)
{
    if (!settings.sessionPorts)
        return settings.port;
    DWORD session = 0;
    // When the session cannot be read, the configured port is used as it is.
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
        return settings.port;
    return SessionTcpPort(settings.port, true, session, ::WTSGetActiveConsoleSessionId());
}

CElection::CElection(SerialEntrySource entries, CLogFile* log) : m_entries(std::move(entries)), m_log(log) {}

bool CElection::Elect(CSyncSock& socket, const CKestoSettings& fileSettings)
{
    // This is a copy, so the session port replaces Port only for this call.
    CKestoSettings settings = fileSettings;
    settings.port = ThisProcessTcpPort(fileSettings);
    // Zero means the session sum is out of range: nothing is tried and the cycle ends.
    if (settings.port == 0) {
        NoteNoPort(fileSettings.port);
        socket.Close();
        return false;
    }
    const CSockAddr server(ServerAddressFor(settings.listenAddress).c_str(), static_cast<uint16_t>(settings.port));
    ElectionFacts facts;
    for (;;) {
        // Checked on each pass, so a stop during the loop makes the next choice Wait, which closes
        // the socket.
        facts.stopRequested = StopRequestedOnThisThread();
        ElectionChoice choice = DecideElection(facts);
        switch (choice) {
        case ElectionChoice::Connect:
            // Serial entries are looked at once per call, on the first connect pass.
            if (++facts.connectsTried == 1)
                facts.hasSerialEntries = m_entries && !m_entries().empty();
            socket.Create();
            // A failed Connect throws, is swallowed below and leaves connected false, so
            // DecideElection picks the next step from connectsTried.
            try {
                socket.Connect(server);
                facts.connected = true;
                // This process's own server holds the port while it exists: nothing to look up.
                if (settings.sessionPorts && !AddInSlots().portServer) {
                    DWORD owner = 0;
                    m_foreignVerdict =
                        CheckSocketPeer(socket.PeekSocket(), PeerRole::Client, SystemPeerLookups(), &owner);
                    // Unless the verdict counts as shared, the cycle ends in WaitForeignServer,
                    // with the owner's process id kept for the log line.
                    facts.serverRefused = !IsSharedWith(m_foreignVerdict);
                    m_foreignServer = owner;
                }
            } catch (const CSyncSockException&) {
            }
            break;
        case ElectionChoice::StartServer:
            facts.bind = StartPortServer(settings);
            break;
        case ElectionChoice::Read:
            Note(choice, settings.port);
            return true;
        default:
            Note(choice, settings.port);
            // An unconnected socket would only fail the next handshake: the next cycle starts afresh.
            socket.Close();
            return false;
        }
    }
}

BindResult CElection::StartPortServer(const CKestoSettings& settings)
{
    std::unique_ptr<CPortServer>& slot = AddInSlots().portServer;
    // One server per process: the old one goes before the new one takes the TCP port.
    slot.reset();
    PortServerOptions options;
    options.tcpPort = settings.port;
    options.listenAddress = settings.listenAddress;
    options.fastDelivery = settings.fastDelivery;
    options.keepGroupSeparator = settings.keepGroupSeparator;
    options.readAllPorts = settings.readAllPorts;
    options.encoding = settings.encoding;
    options.ownSessionOnly = settings.sessionPorts;
    try {
        // Binds once, then looks for its serial port itself (the first entry that opens).
        slot = std::make_unique<CPortServer>(m_entries, options, m_log);
        return BindResult::Bound;
    } catch (const CSyncSockException&) {
        return BindResult::Taken;
    }
}

// One line when an episode starts, one when a held TCP port is free again.
void CElection::Note(ElectionChoice choice, int32_t port)
{
    char line[700];
    if (choice == ElectionChoice::WaitUnconfigured && !m_unconfiguredNoted) {
        m_unconfiguredNoted = true;
        // The config file is opened only for its path in the log line.
        CConfigFile file("Morvik.cfg");
        std::snprintf(line, sizeof line,
                      "Client: %s names no serial port (no section Com1 to Com16 with SerialPortSettings); "
                      "waiting for another program to serve barcodes.",
                      file.GetPath());
        WriteLog(line);
    }
    if (choice == ElectionChoice::WaitPortHeld && !m_portHeldNoted) {
        m_portHeldNoted = true;
        std::snprintf(line, sizeof line,
                      "Port server: TCP port %ld is held by another program that does not answer; no port server "
                      "can start until it is free.",
                      static_cast<long>(port));
        WriteLog(line);
    }
    if (choice == ElectionChoice::WaitForeignServer && !m_foreignNoted) {
        m_foreignNoted = true;
        std::snprintf(line, sizeof line,
                      "Client: the port server on TCP port %ld is not this session's user's (process %lu, %s); "
                      "SessionPorts=1 connects only to this session's own. Trying again each cycle.",
                      static_cast<long>(port), m_foreignServer, VerdictText(m_foreignVerdict));
        WriteLog(line);
    }
    // A connection ends every episode: the next wait logs again, and an episode of a held port
    // also logs that the port is free.
    if (choice == ElectionChoice::Read) {
        m_unconfiguredNoted = false;
        m_foreignNoted = false;
        if (m_portHeldNoted) {
            m_portHeldNoted = false;
            std::snprintf(line, sizeof line, "Port server: TCP port %ld is usable again.", static_cast<long>(port));
            WriteLog(line);
        }
    }
}

void CElection::NoteNoPort(int32_t port)
{
    // Never reset: one line per CElection, however many cycles find no port.
    if (m_noPortNoted)
        return;
    m_noPortNoted = true;
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    char line[200];
    std::snprintf(line, sizeof line,
                  "Client: SessionPorts=1 gives session %lu no TCP port (Port %ld + %lu is beyond 65535); no barcodes "
                  "in this session.",
                  static_cast<unsigned long>(session), static_cast<long>(port), static_cast<unsigned long>(session));
    WriteLog(line);
}

void CElection::WriteLog(const char* line)
{
    // Without a log file, lines are dropped.
    if (m_log)
        m_log->WriteLine(line);
}
