#include "addin/Election.h"
#include <cstdio>
#include <memory>
#include "addin/AddInSlots.h"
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
    if (facts.connected)
        return ElectionChoice::Read;
    if (facts.connectsTried == 0)
        return ElectionChoice::Connect;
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
    const int64_t sum = static_cast<int64_t>(port) + sessionId;
    return sum <= 65535 ? static_cast<int32_t>(sum) : 0;
}

CElection::CElection(SerialEntrySource entries, CLogFile* log) : m_entries(std::move(entries)), m_log(log) {}

bool CElection::Elect(CSyncSock& socket, const CKestoSettings& settings)
{
    const CSockAddr server(ServerAddressFor(settings.listenAddress).c_str(), static_cast<uint16_t>(settings.port));
    ElectionFacts facts;
    for (;;) {
        facts.stopRequested = StopRequestedOnThisThread();
        ElectionChoice choice = DecideElection(facts);
        switch (choice) {
        case ElectionChoice::Connect:
            if (++facts.connectsTried == 1)
                facts.hasSerialEntries = m_entries && !m_entries().empty();
            socket.Create();
            try {
                socket.Connect(server);
                facts.connected = true;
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
    if (choice == ElectionChoice::Read) {
        m_unconfiguredNoted = false;
        if (m_portHeldNoted) {
            m_portHeldNoted = false;
            std::snprintf(line, sizeof line, "Port server: TCP port %ld is usable again.", static_cast<long>(port));
            WriteLog(line);
        }
    }
}

void CElection::WriteLog(const char* line)
{
    if (m_log)
        m_log->WriteLine(line);
}
