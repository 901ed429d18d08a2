#include "portserver/SerialReadThread.h"
#include <cstdio>
#include "portserver/PortServer.h"
#include "portserver/SerialDeviceName.h"
#include "runtime/LogFile.h"

CSerialReadThread::CSerialReadThread(SerialEntrySource entries, CLogFile* log, bool fast)
    : CPeriodicThread(PeriodMs), m_entries(std::move(entries)), m_log(log), m_fast(fast)
{
}

CSerialReadThread::CSerialReadThread(const char* settings)
    : CSerialReadThread(FixedSerialEntry(settings), nullptr, false)
{
}

CSerialReadThread::~CSerialReadThread()
{
    // Normally the server has stopped the thread already; when its construction failed half
    // way it has not, and the thread must be gone before the port closes under it.
    Stop();
    Close();
    m_reading = false;
}

void CSerialReadThread::Step()
{
    // Nothing may leave a worker's step; what failed is tried again at the next one.
    try {
        ReadStep();
    } catch (...) {
    }
}

void CSerialReadThread::ReadStep()
{
    if (!IsOpen()) {
        if (!OpenFirstEntry()) {
            WaitUnlessStopped(nullptr, RetryPauseMs);
            return;
        }
    }
    // The server's grace: the port is held (the driver keeps what arrives) but not yet read.
    ULONGLONG now = ::GetTickCount64();
    if (now < m_readNotBefore && WaitUnlessStopped(nullptr, static_cast<DWORD>(m_readNotBefore - now)) == WaitResult::Stopped)
        return;
    ReadPort();
}

bool CSerialReadThread::OpenFirstEntry()
{
    for (const SerialEntry& entry : m_entries ? m_entries() : std::vector<SerialEntry>{}) {
        if (StopRequestedOnThisThread())
            return false;
        Open(entry.settings.c_str());
        if (!IsOpen())
            continue;
        m_current = entry;
        if (m_state == State::Missing || m_state == State::Lost)
            Log("Port server: serial port %s opened; reading barcodes.", m_current);
        m_state = State::Reading;
        m_reading = true;
        return true;
    }
    if (m_state == State::Starting) {
        Log("Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again "
            "every second.", m_current);
        m_state = State::Missing;
    }
    return false;
}

void CSerialReadThread::ReadPort()
{
    // A barcode lives within one step: a pause longer than the read time-out loses the part
    // collected so far. In fast mode the step goes on after such a pause with an empty line.
    m_line.length = 0;
    for (;;) {
        unsigned char byte = 0;
        int32_t got = Read(&byte, 1);
        if (StopRequestedOnThisThread())
            return;
        if (got == 1) {
            m_failures = 0;
            if (const char* barcode = FeedByte(m_line, byte, m_keepGroupSeparator)) {
                if (m_server)
                    m_server->PushBarcode(barcode);
            }
            continue;
        }
        // A time-out on a vanished device looks like silence on some platforms; a failed read
        // may be a line error. ClearCommError tells them apart and clears the error.
        if (!ClearErrors() || (got < 0 && ++m_failures >= MaxReadFailures)) {
            LosePort();
            return;
        }
        m_line.length = 0;
        if (!m_fast)
            return;
    }
}

void CSerialReadThread::LosePort()
{
    Close();
    m_reading = false;
    m_failures = 0;
    m_state = State::Lost;
    Log("Port server: serial port %s lost; trying again every second.", m_current);
}

void CSerialReadThread::Log(const char* format, const SerialEntry& entry)
{
    if (!m_log)
        return;
    char name[64];
    if (entry.section.empty())
        std::snprintf(name, sizeof name, "COM%d", static_cast<int>(SerialPortNumber(entry.settings.c_str())));
    else
        std::snprintf(name, sizeof name, "%s (COM%d)", entry.section.c_str(),
                      static_cast<int>(SerialPortNumber(entry.settings.c_str())));
    char line[256];
    std::snprintf(line, sizeof line, format, name);
    m_log->WriteLine(line);
}
